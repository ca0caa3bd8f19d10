// Pseudo-terminals, the Linux layer for the daemon's pseudo-consoles: a pair
// opened with openpty, and window-size changes on the master side.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/fd.h"

namespace qv::platform {

struct PtyPair {
  core::UniqueFd master;  // close-on-exec
  core::UniqueFd slave;   // close-on-exec; the child gets it as its standard streams
};

// "{strerror} (os error {errno})", the form every error text of the
// terminals ends with.
std::string os_error_text(int err);

std::expected<PtyPair, std::string> open_pty(std::uint16_t rows, std::uint16_t cols);

std::expected<void, std::string> resize_pty(int master_fd, std::uint16_t rows, std::uint16_t cols);

}  // namespace qv::platform
