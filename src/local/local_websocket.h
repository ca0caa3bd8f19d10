// The WebSocket type of the local server's upgraded connections, and the
// settings both of its socket paths share.
#pragma once

#include <chrono>
#include <cstddef>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "async/asio.h"
#include "local/unauthenticated_sockets.h"
#include "net/burst_stream.h"

namespace qv::local {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Bursts of queued messages go out as one write (see net/burst_stream.h).
using LocalWebSocket = websocket::stream<net::BurstStream<beast::tcp_stream>>;

// Asynchronous steps answer with their error code instead of throwing.
using async::kNoThrow;

// An upgraded connection, shared by the tasks that use it on its strand.
// It stays where it was made: what closes it holds it, not its stream.
struct OpenWebSocket {
  explicit OpenWebSocket(LocalWebSocket socket) : ws(std::move(socket)), deadline(ws.get_executor()) {}
  OpenWebSocket(const OpenWebSocket&) = delete;
  OpenWebSocket& operator=(const OpenWebSocket&) = delete;

  // Drops the connection, without a closing handshake; on its strand.
  void close_socket() {
    closing = true;
    beast::get_lowest_layer(ws).close();
  }

  LocalWebSocket ws;
  // A close is under way or the connection has ended: nothing more is written.
  bool closing = false;
  // What the connection must do by then (authenticate, claim); cancelled
  // when it ends, so nothing of it waits on behind it.
  boost::asio::steady_timer deadline;
};

// A session connection's largest message and frame, once admitted.
inline constexpr std::size_t kSessionMessageLimit = std::size_t{32} << 20;
// The largest message of a socket that has shown no credential yet: a
// pairing claim, or what admits a provisional session connection (its
// `e2ee_hs1`, then its sealed `auth`). Each is a short JSON text of a few
// hundred bytes at most (a device id, a 32-byte key or a 43-character
// credential sealed, a six-digit code and a device name); this leaves
// ample room.
inline constexpr std::size_t kAdmissionMessageLimit = std::size_t{4} << 10;
// The upgrade and any closing handshake; a phone that never answers a close
// is dropped after this.
inline constexpr std::chrono::seconds kHandshakeLimit{15};

// No idle limit and no pings of the stream's own (phones keep their own
// connection alive); `limit` bounds a message and a frame.
void configure_local_websocket(LocalWebSocket& ws, std::size_t limit);

enum class StrangerRead { Message, TooLarge, Ended };

// Reads one whole message of a socket that has shown no credential into
// `buffer`, its bytes counted against what strangers hold together
// (`stranger.hold`) as they arrive. TooLarge once it passes `limit` bytes,
// the rest of it unread. Ended when the stream ended or failed (a message
// over the WebSocket's own limit is such a failure), or when the socket was
// displaced to make room.
async::Task<StrangerRead> read_stranger_message(LocalWebSocket& ws, beast::flat_buffer& buffer,
                                                UnauthenticatedSockets::Ticket& stranger, std::size_t limit);

// The WebSocket's steps, each compiled once (local_websocket.cc,
// local_websocket_accept.cc) rather than in every source that takes one.
// Each returns the stream's own awaitable for the step, which begins when
// it is awaited.
using ErrorCode = boost::system::error_code;
async::Task<std::tuple<ErrorCode>> websocket_accept(LocalWebSocket& ws, const http::request<http::empty_body>& request);
async::Task<std::tuple<ErrorCode, std::size_t>> websocket_read_some(LocalWebSocket& ws, beast::flat_buffer& buffer,
                                                                    std::size_t limit);
async::Task<std::tuple<ErrorCode, std::size_t>> websocket_write(LocalWebSocket& ws, boost::asio::const_buffer data);
async::Task<std::tuple<ErrorCode>> websocket_close(LocalWebSocket& ws, const websocket::close_reason& reason);
// The bytes of the frame being read that have not arrived yet (at least 1
// while a message is under way), as its header announced them.
std::size_t websocket_frame_remaining(const LocalWebSocket& ws);

}  // namespace qv::local
