// The daemon's side of the control channel in relay mode: "pair" through the
// relay, "status", "shutdown" and the end-to-end-encryption commands. Each
// connection carries one request and is closed when it is answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/asio.h"
#include "control/control_connection.h"
#include "control/local_ipc_listener.h"
#include "control/status_source.h"
#include "e2ee/e2ee_context.h"
#include "outbound/relay_outbound.h"
#include "pairing/pairing_context.h"
#include "pairing/pairing_events.h"
#include "protocol/wire_event.h"

namespace qv::control {

// The waits of a control conversation; tests shorten them.
struct ControlTimings {
  std::chrono::steady_clock::duration auth_limit = std::chrono::seconds(5);
  std::chrono::steady_clock::duration relay_link_wait = std::chrono::seconds(15);
  std::chrono::steady_clock::duration relay_link_poll = std::chrono::milliseconds(200);
  std::chrono::steady_clock::duration first_pairing_event_wait = std::chrono::seconds(8);
  std::chrono::steady_clock::duration e2ee_ceremony_wait = std::chrono::seconds(120);
};

// The pairing lifetime asked of the relay.
inline constexpr std::uint64_t kRelayPairingTtlSecs = 120;

// Set by the daemon while it waits to reconnect to the relay, that is while
// the link is known to be down (as opposed to still connecting).
using RelayLinkDown = std::shared_ptr<const std::atomic<bool>>;

struct RelayControlContext {
  std::optional<std::filesystem::path> metadata_path;  // local_ipc.json; none without a data directory
  std::string relay_origin;                            // the relay's HTTP origin, for every "pending"
  pairing::SharedPairingContext pairing;
  std::shared_ptr<outbound::RelayOutbound> outbound;
  SharedControlStatusSource status;
  std::function<void()> request_stop;  // the daemon's stop request
  e2ee::SharedE2eeContext e2ee;        // none without an identity path
  // "pair" fails at once while it is set rather than waiting for the link;
  // none: the link's failures are not known.
  RelayLinkDown relay_link_down;
  ControlTimings timings;
};

// Binds, then serves every connection on its own task until the runtime
// ends; a bind or accept failure ends it early (logged at WARN).
async::Task<void> run_relay_control_endpoint(RelayControlContext context);

async::Task<void> serve_relay_control_connection(tcp::socket socket, SharedToken token,
                                                 std::shared_ptr<const RelayControlContext> context);

// "pending" (with the relay origin, never the pairing id), "accepted" or
// "expired" (the relay's reason unchanged).
protocol::WireEvent relay_pairing_wire_event(const pairing::RelayPairingEvent& event,
                                             std::optional<std::string> relay_origin);

}  // namespace qv::control
