#include "control/control_connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "control/local_ipc_auth.h"
#include "control/messages.h"
#include "core/log.h"
#include "core/utf8.h"

namespace qv::control {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

}  // namespace

async::Task<std::expected<std::optional<std::string>, IoError>> ControlConnection::read_line() {
  using Result = std::expected<std::optional<std::string>, IoError>;
  auto take = [](std::string line) -> Result {
    if (!core::is_valid_utf8(line)) return std::unexpected(IoError{IoKind::InvalidData, "stream did not contain valid UTF-8"});
    return std::optional<std::string>(std::move(line));
  };
  const Result too_long = std::unexpected(IoError{IoKind::InvalidData, "control line exceeds maximum length"});
  std::size_t searched = 0;
  for (;;) {
    if (auto end = pending_.find('\n', searched); end != std::string::npos) {
      if (end >= kMaxControlLine) co_return too_long;
      std::string line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      co_return take(std::move(line));
    }
    if (pending_.size() >= kMaxControlLine) co_return too_long;
    searched = pending_.size();
    error_code ec;
    const std::size_t n =
        co_await socket_.async_read_some(asio::buffer(chunk_), asio::redirect_error(asio::use_awaitable, ec));
    pending_.append(chunk_.data(), n);
    if (ec == asio::error::eof) {
      if (pending_.empty()) co_return Result(std::nullopt);
      if (pending_.size() > kMaxControlLine && pending_.find('\n', searched) == std::string::npos) co_return too_long;
      co_return take(std::exchange(pending_, {}));
    }
    if (ec) co_return std::unexpected(io_error_from(ec));
  }
}

async::Task<bool> ControlConnection::write_event(protocol::WireEvent event) {
  std::string line = serialize_wire_event(event);
  line.push_back('\n');
  error_code ec;
  const std::size_t n =
      co_await asio::async_write(socket_, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && n == line.size();
}

async::Task<bool> ControlConnection::write_error(std::string reason) {
  protocol::WireEvent event = protocol::wire_event::Error{std::move(reason)};
  co_return co_await write_event(std::move(event));
}

async::Task<std::optional<std::string>> receive_control_request(ControlConnection& connection,
                                                                std::string_view token,
                                                                std::chrono::steady_clock::duration auth_limit) {
  auto authenticated = co_await authenticate_local_ipc_client(connection.socket(), token, auth_limit);
  if (!authenticated) {
    core::log::debug(kControlLogTarget, "local IPC connection rejected", {{"error", authenticated.error().message()}});
    co_return std::nullopt;
  }
  auto line = co_await connection.read_line();
  if (!line || !*line) co_return std::nullopt;
  co_return std::string(core::trim_unicode_whitespace(**line));
}

async::Task<void> acknowledge_shutdown(ControlConnection& connection, std::function<void()> request_stop) {
  co_await connection.write_event(protocol::wire_event::ShutdownAck{});
  core::log::info(kControlLogTarget, "shutdown requested via control channel (quillvane stop)");
  request_stop();
}

}  // namespace qv::control
