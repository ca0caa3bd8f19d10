// The tool's side of one control connection, blocking on the calling
// thread: connect (to a loopback address only), send the authentication
// line, write one request, then read event lines with a receive time-out.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "control/io_error.h"
#include "control/messages.h"
#include "core/fd.h"

namespace qv::control {

class LocalIpcClient {
 public:
  LocalIpcClient(core::UniqueFd reader, core::UniqueFd writer) : reader_(std::move(reader)), writer_(std::move(writer)) {}

  // `text` and "\n" through the writer, in one piece.
  std::expected<void, IoError> write_line(std::string_view text);
  std::expected<void, IoError> write_request(const ControlRequest& request) {
    return write_line(write_control_request(request));
  }

 private:
  friend struct ClientReading;

  std::string line_;  // the line being read; kept across time-outs
  std::optional<std::chrono::milliseconds> read_timeout_;
  core::UniqueFd reader_;
  std::array<char, 8192> buffer_{};
  std::size_t buffered_begin_ = 0;
  std::size_t buffered_end_ = 0;
  core::UniqueFd writer_;  // a second handle of the same socket
};

enum class ControlReadKind { Line, TimedOut, Closed };

struct ControlReadOutcome {
  ControlReadKind kind = ControlReadKind::Closed;
  std::string line;  // Line: its text including the "\n" (a last line may lack it)
};

// Reads the metadata, refuses a host that is not a loopback address, connects
// within `connect_limit` and sends the authentication line; no answer is
// awaited (a refusal arrives as the first event). Without a data directory:
// "home directory unavailable".
std::expected<LocalIpcClient, IoError> connect_local_ipc(
    const std::optional<std::filesystem::path>& metadata_path,
    std::chrono::milliseconds connect_limit = std::chrono::seconds(2));

// Sets the receive time-out when it changed (whole milliseconds, rounded
// up), then reads one line. A time-out keeps the unfinished line for the
// next read; a reset connection counts as closed.
std::expected<ControlReadOutcome, IoError> set_control_read_timeout(LocalIpcClient& client,
                                                                    std::chrono::nanoseconds timeout);

}  // namespace qv::control
