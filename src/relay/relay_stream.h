// The relay link's WebSocket steps, compiled once for each stream type, the
// handshakes (relay_handshake_plain.cc, relay_handshake_tls.cc) apart from
// the reads (relay_stream_plain.cc, relay_stream_tls.cc) and from the writes
// and pings (relay_write_plain.cc, relay_write_tls.cc), and the TLS
// handshake apart from all (relay_tls_handshake.cc): each is a large body of
// code, and every other source takes them from there.
// Each returns the step's own awaitable, as the stream's function does; the
// step begins when it is awaited.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "async/asio.h"
#include "relay/relay_connection.h"

namespace qv::relay::stream {

using ErrorCode = boost::system::error_code;

using async::kNoThrow;

template <class Ws>
async::Task<std::tuple<ErrorCode>> handshake(Ws& ws, std::string_view host, std::string_view target) {
  return ws.async_handshake(host, target, kNoThrow);
}

template <class Ws>
async::Task<std::tuple<ErrorCode, std::size_t>> read(Ws& ws, beast::flat_buffer& buffer) {
  return ws.async_read(buffer, kNoThrow);
}

template <class Ws>
async::Task<std::tuple<ErrorCode, std::size_t>> write(Ws& ws, boost::asio::const_buffer data) {
  return ws.async_write(data, kNoThrow);
}

template <class Ws>
async::Task<std::tuple<ErrorCode>> ping(Ws& ws) {
  return ws.async_ping({}, kNoThrow);
}

// The client's TLS handshake, under the WebSocket's.
async::Task<std::tuple<ErrorCode>> tls_handshake(RelayConnection::Tls& ws);

extern template async::Task<std::tuple<ErrorCode>> handshake(RelayConnection::Plain&, std::string_view, std::string_view);
extern template async::Task<std::tuple<ErrorCode, std::size_t>> read(RelayConnection::Plain&, beast::flat_buffer&);
extern template async::Task<std::tuple<ErrorCode, std::size_t>> write(RelayConnection::Plain&, boost::asio::const_buffer);
extern template async::Task<std::tuple<ErrorCode>> ping(RelayConnection::Plain&);
extern template async::Task<std::tuple<ErrorCode>> handshake(RelayConnection::Tls&, std::string_view, std::string_view);
extern template async::Task<std::tuple<ErrorCode, std::size_t>> read(RelayConnection::Tls&, beast::flat_buffer&);
extern template async::Task<std::tuple<ErrorCode, std::size_t>> write(RelayConnection::Tls&, boost::asio::const_buffer);
extern template async::Task<std::tuple<ErrorCode>> ping(RelayConnection::Tls&);

}  // namespace qv::relay::stream
