// Running the system's helper programs (systemctl) to completion.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "proc/exit_status.h"

namespace qv::service {

// "exit code: N" (hexadecimal with 0x for a code with its top bit set), or
// the signal that ended the program.
std::string describe_exit(const proc::ExitStatus& status);

// All three streams on /dev/null. A non-zero exit is "`{program} {args}`
// exited with {status}"; a failure to start is the operating system's text.
std::expected<void, std::string> run_silently(std::string_view program, const std::vector<std::string>& args);

// Standard input closed, output captured (invalid UTF-8 replaced), standard
// error dropped. A non-zero exit is "`{program}` failed: {status}".
std::expected<std::string, std::string> run_and_capture(std::string_view program,
                                                        const std::vector<std::string>& args);

}  // namespace qv::service
