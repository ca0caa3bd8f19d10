#include "platform/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

namespace qv::platform {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::expected<PtyPair, std::string> open_pty(std::uint16_t rows, std::uint16_t cols) {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return std::unexpected(os_error_text(errno));
  PtyPair pair{core::UniqueFd(master), core::UniqueFd(slave)};
  // openpty has no close-on-exec flag: other children must not inherit either side.
  if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return pair;
}

std::expected<void, std::string> resize_pty(int master_fd, std::uint16_t rows, std::uint16_t cols) {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master_fd, TIOCSWINSZ, &size) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace qv::platform
