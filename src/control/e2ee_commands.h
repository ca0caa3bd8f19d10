// The daemon's side of "e2ee", "e2ee_status" and "e2ee_rotate". Enrollment
// through the control channel is not served by this build: every one of
// them is answered with the "e2ee_unavailable" error, as a daemon without an
// end-to-end-encryption context answers.
#pragma once

#include <string_view>

#include "async/asio.h"
#include "control/control_connection.h"
#include "e2ee/e2ee_context.h"

namespace qv::control {

bool is_e2ee_command(std::string_view cmd);

async::Task<void> handle_e2ee_cmd(std::string_view cmd, ControlConnection& connection,
                                  const e2ee::SharedE2eeContext& e2ee);

}  // namespace qv::control
