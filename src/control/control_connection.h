// One authenticated control connection on the daemon's side: the request
// line and any later lines are read through an 8192-byte buffer, events are
// written whole, one line each. Either mode's conversation runs on it.
// No line the tool sends comes near kMaxControlLine; a longer one ends the
// connection rather than growing the daemon's memory.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "async/asio.h"
#include "control/io_error.h"
#include "control/local_ipc_listener.h"
#include "protocol/wire_event.h"

namespace qv::control {

inline constexpr std::string_view kControlLogTarget = "quillvane::pair_socket";

// The longest line read from the tool, its "\n" included.
inline constexpr std::size_t kMaxControlLine = 64 * 1024;

class ControlConnection {
 public:
  explicit ControlConnection(tcp::socket socket) : socket_(std::move(socket)) {}

  tcp::socket& socket() { return socket_; }

  // The next line up to and including its "\n" (a last line that ends
  // without one comes as it is); none at the end of the stream before any
  // byte. A line that is not UTF-8, or longer than kMaxControlLine, is an
  // error.
  async::Task<std::expected<std::optional<std::string>, IoError>> read_line();

  // Writes the event's text and "\n" whole; false when the write failed or
  // took nothing. Both take their argument by value: g++ 12 mishandles a
  // temporary bound to a reference across a co_await.
  async::Task<bool> write_event(protocol::WireEvent event);
  // The "error" event with `reason`.
  async::Task<bool> write_error(std::string reason);

 private:
  tcp::socket socket_;
  std::string pending_;  // read but not yet handed out
  std::array<char, 8192> chunk_{};
};

// The steps every control conversation starts with: authenticate within
// `auth_limit` (a refusal is logged at DEBUG), then read the request line
// and trim it. None when the conversation is already over.
async::Task<std::optional<std::string>> receive_control_request(ControlConnection& connection,
                                                                std::string_view token,
                                                                std::chrono::steady_clock::duration auth_limit);

// "shutdown" in either mode: "shutdown_ack", the log line, then the stop request.
async::Task<void> acknowledge_shutdown(ControlConnection& connection, std::function<void()> request_stop);

}  // namespace qv::control
