// A plain blocking TCP client on 127.0.0.1 for driving the daemon's side of
// the control channel byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.h"

namespace qv::control::testing {

using namespace std::chrono_literals;

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line with its "\n" (or a last line without one); none when the
  // connection ends first or nothing comes within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end + 1);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (ended_ || !fill(deadline)) {
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, {});
      }
    }
  }

  // True once the daemon has closed the connection (after any bytes that are
  // still to be read), within `limit`.
  bool closed_within(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
      if (!fill(deadline)) return ended_;
    }
    return true;
  }

  // Bytes received so far and not read as lines.
  const std::string& unread() const { return buffer_; }

  // The connection stays open, silent, for at least `quiet`.
  bool silent_for(std::chrono::milliseconds quiet) {
    const auto deadline = std::chrono::steady_clock::now() + quiet;
    const std::size_t before = buffer_.size();
    while (std::chrono::steady_clock::now() < deadline) {
      if (!fill(deadline)) break;
    }
    return !ended_ && buffer_.size() == before;
  }

  // The daemon reads the end of the stream after the bytes sent so far.
  void finish_sending() { ::shutdown(fd_.get(), SHUT_WR); }

  void close() { fd_.reset(); }

 private:
  // Waits for bytes until the deadline; false on time-out or the end.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  core::UniqueFd fd_;
  bool connected_ = false;
  bool ended_ = false;
  std::string buffer_;
};

}  // namespace qv::control::testing
