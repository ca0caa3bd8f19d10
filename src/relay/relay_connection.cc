#include "relay/relay_connection.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "async/asio.h"
#include "async/oneshot.h"
#include "async/sleep.h"
#include "net/tls_client.h"
#include "relay/relay_stream.h"

namespace qv::relay {
namespace {

namespace asio = boost::asio;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

using async::kNoThrow;

template <class Ws>
void configure(Ws& ws) {
  ws.read_message_max(kReadLimitBytes);
  ws.auto_fragment(false);
  // A message is masked and written a buffer at a time: at the default 4 KiB
  // the list of thousands of sessions (megabytes) took thousands of writes.
  ws.write_buffer_bytes(kWriteBufferBytes);
  // The relay link runs its own keepalive; the stream adds no timer of its own.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
}

template <class Ws>
async::Task<std::expected<void, std::string>> websocket_handshake(Ws& ws, const net::Url& url) {
  configure(ws);
  std::string host_header = url.host.value_or("");
  if (url.port) host_header += ":" + std::to_string(*url.port);
  auto [ec] = co_await stream::handshake(ws, host_header, url.request_target());
  if (ec) co_return std::unexpected("websocket handshake: " + ec.message());
  beast::get_lowest_layer(ws).expires_never();
  co_return std::expected<void, std::string>{};
}

template <class Ws>
async::Task<ErrorCode> write_on(Ws& ws, const outbound::WsMessage& message) {
  switch (message.kind) {
    case outbound::WsKind::Ping: {
      auto [ec] = co_await stream::ping(ws);
      co_return ec;
    }
    case outbound::WsKind::Text:
    case outbound::WsKind::Binary: {
      ws.text(message.kind == outbound::WsKind::Text);
      auto [ec, n] = co_await stream::write(ws, asio::buffer(message.data));
      co_return ec;
    }
  }
  co_return ErrorCode{};
}

template <class Ws>
async::Task<ErrorCode> read_on(Ws& ws, beast::flat_buffer& buffer) {
  auto [ec, n] = co_await stream::read(ws, buffer);
  co_return ec;
}

template <class Ws>
async::Task<ErrorCode> write_all_on(Ws& ws, std::span<const outbound::WsMessage> messages) {
  net::BurstWrites burst(ws);
  ErrorCode ec;
  for (std::size_t i = 0; i < messages.size() && !ec; ++i) {
    burst.before_write(i + 1 < messages.size());
    ec = co_await write_on(ws, messages[i]);
  }
  co_return ec;
}

async::Task<ResolveResult> system_resolve(asio::any_io_executor executor, std::string host, std::string port) {
  tcp::resolver resolver(executor);
  auto [ec, endpoints] = co_await resolver.async_resolve(host, port, kNoThrow);
  if (ec) co_return ResolveResult(std::unexpected(ec.message()));
  co_return ResolveResult(std::move(endpoints));
}

// The resolution runs as a task of its own: a lookup cannot be interrupted
// (the system's runs on a thread until it returns), so one that outlives the
// deadline is left to finish unheard rather than holding the connect.
async::Task<ResolveResult> resolve_before(asio::any_io_executor strand, std::chrono::steady_clock::time_point deadline,
                                          ResolveHost resolve, std::string host, std::string port) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = async::make_oneshot<ResolveResult>();
  asio::co_spawn(
      strand,
      [](asio::any_io_executor ex, ResolveHost resolve, std::string host, std::string port,
         async::OneShotSender<ResolveResult> tx) -> async::Task<void> {
        // Not a conditional expression around the two awaits: g++ 12 destroys
        // such temporaries twice.
        ResolveResult result;
        if (resolve) {
          result = co_await resolve(std::move(host), std::move(port));
        } else {
          result = co_await system_resolve(ex, std::move(host), std::move(port));
        }
        tx.send(std::move(result));
      }(strand, std::move(resolve), std::move(host), std::move(port), std::move(tx)),
      asio::detached);
  auto won = co_await (rx.recv() || async::sleep_for(deadline - std::chrono::steady_clock::now()));
  if (won.index() == 1) co_return ResolveResult(std::unexpected(make_error_code(beast::error::timeout).message()));
  std::optional<ResolveResult> resolved = std::get<0>(std::move(won));
  if (!resolved) co_return ResolveResult(std::unexpected(std::string("resolver ended without an answer")));
  co_return std::move(*resolved);
}

std::string bare_host(const net::Url& url) {
  std::string host = url.host.value_or("");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

async::asio::any_io_executor RelayConnection::executor() {
  return std::visit([](auto& ws) -> asio::any_io_executor { return ws.get_executor(); }, ws_);
}

async::Task<ErrorCode> RelayConnection::read(beast::flat_buffer& buffer) {
  if (auto* plain = std::get_if<Plain>(&ws_)) co_return co_await read_on(*plain, buffer);
  co_return co_await read_on(std::get<Tls>(ws_), buffer);
}

bool RelayConnection::last_was_text() {
  return std::visit([](auto& ws) { return ws.got_text(); }, ws_);
}

void RelayConnection::on_control_frame(std::function<void()> callback) {
  std::visit([&](auto& ws) { ws.control_callback([callback](websocket::frame_type, beast::string_view) { callback(); }); },
             ws_);
}

async::Task<ErrorCode> RelayConnection::wait_error() {
  tcp::socket& socket =
      std::visit([](auto& ws) -> tcp::socket& { return beast::get_lowest_layer(ws).socket(); }, ws_);
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_error, kNoThrow);
  if (ec) co_return ec;
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size);
  co_return ErrorCode(error != 0 ? error : ECONNRESET, boost::system::system_category());
}

async::Task<ErrorCode> RelayConnection::write_all(std::span<const outbound::WsMessage> messages) {
  if (auto* plain = std::get_if<Plain>(&ws_)) co_return co_await write_all_on(*plain, messages);
  co_return co_await write_all_on(std::get<Tls>(ws_), messages);
}

void RelayConnection::close_now() {
  std::visit([](auto& ws) { beast::get_lowest_layer(ws).close(); }, ws_);
}

async::Task<std::expected<std::shared_ptr<RelayConnection>, std::string>> connect_relay(
    asio::any_io_executor strand, const net::Url& url, std::chrono::steady_clock::duration limit,
    ResolveHost resolve) {
  using Result = std::expected<std::shared_ptr<RelayConnection>, std::string>;
  const bool secure = url.scheme == "wss";
  if (url.scheme != "ws" && !secure) co_return Result(std::unexpected("unsupported URL scheme " + url.scheme));
  const auto port = url.port_or_default();
  const std::string host = bare_host(url);
  if (host.empty() || !port) co_return Result(std::unexpected(std::string("URL has no host")));
  const auto deadline = std::chrono::steady_clock::now() + limit;

  auto endpoints = co_await resolve_before(strand, deadline, std::move(resolve), host, std::to_string(*port));
  if (!endpoints) co_return Result(std::unexpected("resolve: " + endpoints.error()));

  beast::tcp_stream stream(strand);
  stream.expires_at(deadline);
  auto [connect_error, endpoint] = co_await stream.async_connect(*endpoints, kNoThrow);
  if (connect_error) co_return Result(std::unexpected("tcp connect: " + connect_error.message()));
  stream.socket().set_option(tcp::no_delay(true));

  if (!secure) {
    RelayConnection::Plain ws(std::move(stream));
    auto shaken = co_await websocket_handshake(ws, url);
    if (!shaken) co_return Result(std::unexpected(std::move(shaken.error())));
    co_return std::make_shared<RelayConnection>(std::move(ws));
  }
  RelayConnection::Tls ws(std::move(stream), net::tls_client_context());
  if (auto named = net::set_tls_peer_name(ws.next_layer().native_handle(), host); !named) {
    co_return Result(std::unexpected(std::move(named.error())));
  }
  auto [tls_error] = co_await stream::tls_handshake(ws);
  if (tls_error) co_return Result(std::unexpected("tls handshake: " + tls_error.message()));
  auto shaken = co_await websocket_handshake(ws, url);
  if (!shaken) co_return Result(std::unexpected(std::move(shaken.error())));
  co_return std::make_shared<RelayConnection>(std::move(ws));
}

}  // namespace qv::relay
