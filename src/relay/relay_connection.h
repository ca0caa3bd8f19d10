// One WebSocket connection to the relay, over TCP ("ws") or TLS ("wss"),
// with the process's TLS client configuration. One reader and one writer may
// use it at the same time; both run on the connection's own strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "async/asio.h"
#include "net/burst_stream.h"
#include "net/url.h"
#include "outbound/ws_message.h"

namespace qv::relay {

namespace beast = boost::beast;

// A sealed 10 MiB prompt is about 19 MiB on the wire; a message larger than
// this ends the connection.
inline constexpr std::size_t kReadLimitBytes = std::size_t{64} << 20;
// What the link masks and writes at a time of a message it sends.
inline constexpr std::size_t kWriteBufferBytes = std::size_t{64} << 10;
// TCP, TLS and the WebSocket handshake together.
inline constexpr std::chrono::seconds kConnectTimeout{30};

class RelayConnection : public std::enable_shared_from_this<RelayConnection> {
 public:
  using Plain = beast::websocket::stream<net::BurstStream<beast::tcp_stream>>;
  using Tls = beast::websocket::stream<boost::asio::ssl::stream<net::BurstStream<beast::tcp_stream>>>;
  using ErrorCode = boost::system::error_code;

  explicit RelayConnection(std::variant<Plain, Tls> ws) : ws_(std::move(ws)) {}

  async::asio::any_io_executor executor();

  // The next whole message; then `last_was_text` tells its kind. A close
  // frame from the relay gives beast's `closed` error.
  async::Task<ErrorCode> read(beast::flat_buffer& buffer);
  bool last_was_text();
  // Called for every ping, pong and close frame the reads meet.
  void on_control_frame(std::function<void()> callback);
  // Completes when the socket reports an error (the peer reset the
  // connection), which a read would only meet behind the data still unread:
  // the error, or what ended the wait (cancelled, closed).
  async::Task<ErrorCode> wait_error();

  // The messages in order, as one burst: all but the last are held back and
  // go out with it, so small frames share one system call and TCP segments
  // instead of going out one by one. Stops at the first error.
  async::Task<ErrorCode> write_all(std::span<const outbound::WsMessage> messages);

  // Closes the socket at once: pending reads and writes end with an error.
  // Call on the connection's executor.
  void close_now();

 private:
  std::variant<Plain, Tls> ws_;
};

using ResolvedEndpoints = boost::asio::ip::tcp::resolver::results_type;
using ResolveResult = std::expected<ResolvedEndpoints, std::string>;
// A name resolution (host, port) in place of the system's, for tests.
using ResolveHost = std::function<async::Task<ResolveResult>(std::string host, std::string port)>;

// Connects to `url` ("ws" or "wss"), all of it within `limit`, the resolution
// of the host name included. The error is the failure alone ("tcp connect:
// Connection refused", "tls handshake: ..."); it never repeats the URL. The
// connection's operations run on `strand`.
async::Task<std::expected<std::shared_ptr<RelayConnection>, std::string>> connect_relay(
    async::asio::any_io_executor strand, const net::Url& url, std::chrono::steady_clock::duration limit,
    ResolveHost resolve = {});

}  // namespace qv::relay
