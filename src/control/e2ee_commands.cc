#include "control/e2ee_commands.h"

namespace qv::control {

bool is_e2ee_command(std::string_view cmd) { return cmd == "e2ee" || cmd == "e2ee_status" || cmd == "e2ee_rotate"; }

async::Task<void> handle_e2ee_cmd(std::string_view, ControlConnection& connection, const e2ee::SharedE2eeContext&) {
  co_await connection.write_error("e2ee_unavailable");
}

}  // namespace qv::control
