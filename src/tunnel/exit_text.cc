#include "tunnel/exit_text.h"

#include <cstdint>
#include <cstdio>
#include <system_error>

namespace qv::tunnel {

std::string exit_status_text(const proc::ExitStatus& status) {
  if (status.signal != 0) return "signal: " + std::to_string(status.signal);
  const auto code = static_cast<std::uint32_t>(status.code);
  if (code & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    return std::string("exit code: 0x") + hex;
  }
  return "exit code: " + std::to_string(status.code);
}

std::string exit_code_text(const proc::ExitStatus& status) {
  if (status.signal != 0) return "signal: " + std::to_string(status.signal);
  return std::to_string(status.code);
}

std::string start_error_text(const proc::Error& error) {
  return error.sys_errno() != 0 ? std::system_category().message(error.sys_errno()) : error.message();
}

}  // namespace qv::tunnel
