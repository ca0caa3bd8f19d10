#include "control/local_ipc_auth.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "async/sleep.h"
#include "control/messages.h"
#include "core/utf8.h"
#include "protocol/wire_event.h"

namespace qv::control {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

void close_quietly(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

async::Task<std::expected<std::string, IoError>> read_auth_line(tcp::socket& socket) {
  std::string line;
  line.reserve(96);
  for (;;) {
    char byte = 0;
    error_code ec;
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::unexpected(IoError{IoKind::UnexpectedEof, "connection closed before auth line"});
    if (ec) co_return std::unexpected(io_error_from(ec));
    if (byte == '\n') break;
    if (line.size() >= kMaxAuthLineBytes) {
      co_return std::unexpected(IoError{IoKind::InvalidData, "auth line exceeds maximum length"});
    }
    line.push_back(byte);
  }
  if (!core::is_valid_utf8(line)) co_return std::unexpected(IoError{IoKind::InvalidData, "auth line is not UTF-8"});
  co_return line;
}

async::Task<std::expected<void, IoError>> authenticate_local_ipc_client(tcp::socket& socket,
                                                                        std::string_view expected_token,
                                                                        std::chrono::steady_clock::duration limit) {
  auto line = co_await async::with_timeout(limit, read_auth_line(socket));
  if (!line || !*line) {
    close_quietly(socket);
    if (!line) {
      co_return std::unexpected(IoError{IoKind::TimedOut, "client sent no auth line within the auth timeout"});
    }
    co_return std::unexpected(std::move(line->error()));
  }
  auto auth = parse_auth_line(core::trim_unicode_whitespace(**line));
  if (auth && auth->t == "auth" && tokens_match(expected_token, auth->token)) co_return std::expected<void, IoError>{};

  std::string refusal = serialize_wire_event(protocol::wire_event::Error{"unauthorized"}) + "\n";
  error_code ignored;
  co_await asio::async_write(socket, asio::buffer(refusal), asio::redirect_error(asio::use_awaitable, ignored));
  close_quietly(socket);
  co_return std::unexpected(IoError{IoKind::PermissionDenied, "local IPC auth failed"});
}

}  // namespace qv::control
