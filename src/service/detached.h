// Starting the daemon once, in the background, when no login service can be
// set up.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::service {

// Starts `command` (program first) leading a session of its own, standard
// input on /dev/null and standard output and error appended to `log_path`
// (created 0600 with its folder when missing). It inherits the environment
// and working folder and is not waited for. The error is the failure's text.
std::expected<pid_t, std::string> start_detached(const std::vector<std::string>& command,
                                                  const std::filesystem::path& log_path);

}  // namespace qv::service
