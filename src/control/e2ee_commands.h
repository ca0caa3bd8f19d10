// The daemon's side of "e2ee", "e2ee_status" and "e2ee_rotate", the same in
// both modes: the enrollment ceremony, the identity's fingerprint with every
// device's state, and the rotation of the identity.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "async/asio.h"
#include "control/control_connection.h"
#include "e2ee/e2ee_context.h"
#include "e2ee/enrollment.h"
#include "protocol/wire_event.h"

namespace qv::control {

bool is_e2ee_command(std::string_view cmd);

// Serves one of the three commands on an authenticated connection; the
// caller closes the connection afterwards. Every failure is told to the tool
// as an event, or ends the conversation. The ceremony waits `ceremony_wait`
// for a phone (the enrollment window; tests shorten it).
async::Task<void> handle_e2ee_cmd(std::string_view cmd, ControlConnection& connection,
                                  const e2ee::SharedE2eeContext& e2ee,
                                  std::chrono::steady_clock::duration ceremony_wait = e2ee::kEnrollmentWindow);

// The first 8 bytes of the identity's public key in lower-case hex.
std::string identity_fingerprint(const e2ee::E2eeIdentity& identity);

// The fingerprint (none without a readable identity; an unreadable one is
// logged at WARN) and every device that is not revoked, in store order.
protocol::WireEvent e2ee_status_event(const e2ee::E2eeContext& context);

}  // namespace qv::control
