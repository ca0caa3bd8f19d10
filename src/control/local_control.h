// The daemon's side of the control channel in local mode: "pair" hands out a
// six-digit code that a phone on the same network claims on the local
// server's "/pair", and the conversation reports the claim; "status",
// "shutdown" and the end-to-end-encryption commands are as in relay mode.
// Any other request, or a line that is not one, is taken as "pair".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "async/asio.h"
#include "control/control_connection.h"
#include "control/local_ipc_listener.h"
#include "control/status_source.h"
#include "e2ee/e2ee_context.h"
#include "e2ee/enrollment.h"
#include "pairing/local_pairing_codes.h"

namespace qv::control {

// How long after "pending" the conversation waits for a claim.
inline constexpr std::chrono::seconds kLocalPairingWait{122};

struct LocalControlContext {
  std::optional<std::filesystem::path> metadata_path;  // local_ipc.json; none without a data directory
  std::string lan_addr;                                // "ws://{address}:{port}", for every "pending"
  pairing::SharedLocalPairingCodes codes;
  SharedControlStatusSource status;
  std::function<void()> request_stop;  // the daemon's stop request
  e2ee::SharedE2eeContext e2ee;        // none without an identity path
  std::chrono::steady_clock::duration auth_limit = std::chrono::seconds(5);
  std::chrono::steady_clock::duration pairing_wait = kLocalPairingWait;
  std::chrono::steady_clock::duration e2ee_ceremony_wait = e2ee::kEnrollmentWindow;
};

// Binds, then serves every connection on its own task until the runtime
// ends; a bind or accept failure ends it early (logged at WARN).
async::Task<void> run_local_control_endpoint(LocalControlContext context);

async::Task<void> serve_local_control_connection(tcp::socket socket, SharedToken token,
                                                 std::shared_ptr<const LocalControlContext> context);

// Now plus 120 s as RFC 3339 in UTC, or "in ~2 min" when it cannot be written.
std::string local_pairing_expiry_text(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qv::control
