// The stream steps of the stand-in relay and of the test phone, compiled
// once for each transport instead of in the sources that take them, and
// apart from each other, each being a large body of code: the relay's TLS
// handshake (standin_tls_accept.cc), its request and refusal
// (standin_http_plain.cc, standin_http_tls.cc), its WebSocket handshake
// (standin_accept_plain.cc, standin_accept_tls.cc) and its WebSocket reads
// and writes (standin_streams_plain.cc, standin_streams_tls.cc); the
// phone's handshake (phone_handshake.cc) and its reads and writes
// (phone_streams.cc). Each returns the stream's own awaitable for the step,
// which begins when it is awaited.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace qv::relay::testing::streams {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

using ErrorCode = boost::system::error_code;
using TcpStream = beast::basic_stream<asio::ip::tcp, asio::any_io_executor, beast::simple_rate_policy>;
using TlsStream = asio::ssl::stream<TcpStream>;
// The phone's.
using PhoneStream = beast::tcp_stream;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
template <class T>
using Task = asio::awaitable<T>;

inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

template <class Next>
Task<std::tuple<ErrorCode, std::size_t>> read_request(Next& next, beast::flat_buffer& buffer, Request& request) {
  return http::async_read(next, buffer, request, kNoThrow);
}

template <class Next>
Task<std::tuple<ErrorCode, std::size_t>> write_response(Next& next, Response& response) {
  return http::async_write(next, response, kNoThrow);
}

template <class Next>
Task<std::tuple<ErrorCode>> accept(websocket::stream<Next>& ws, const Request& request) {
  return ws.async_accept(request, kNoThrow);
}

template <class Next>
Task<std::tuple<ErrorCode, std::size_t>> read(websocket::stream<Next>& ws, beast::flat_buffer& buffer) {
  return ws.async_read(buffer, kNoThrow);
}

template <class Next>
Task<std::tuple<ErrorCode, std::size_t>> write(websocket::stream<Next>& ws, asio::const_buffer data) {
  return ws.async_write(data, kNoThrow);
}

template <class Next>
Task<std::tuple<ErrorCode>> close(websocket::stream<Next>& ws, const websocket::close_reason& reason) {
  return ws.async_close(reason, kNoThrow);
}

template <class Next>
Task<std::tuple<ErrorCode>> handshake(websocket::stream<Next>& ws, std::string_view host, std::string_view target) {
  return ws.async_handshake(host, target, kNoThrow);
}

// The server's side of the TLS handshake.
Task<std::tuple<ErrorCode>> tls_accept(TlsStream& tls);

extern template Task<std::tuple<ErrorCode, std::size_t>> read_request(TcpStream&, beast::flat_buffer&, Request&);
extern template Task<std::tuple<ErrorCode, std::size_t>> write_response(TcpStream&, Response&);
extern template Task<std::tuple<ErrorCode>> accept(websocket::stream<TcpStream>&, const Request&);
extern template Task<std::tuple<ErrorCode, std::size_t>> read(websocket::stream<TcpStream>&, beast::flat_buffer&);
extern template Task<std::tuple<ErrorCode, std::size_t>> write(websocket::stream<TcpStream>&, asio::const_buffer);
extern template Task<std::tuple<ErrorCode>> close(websocket::stream<TcpStream>&, const websocket::close_reason&);
extern template Task<std::tuple<ErrorCode, std::size_t>> read_request(TlsStream&, beast::flat_buffer&, Request&);
extern template Task<std::tuple<ErrorCode, std::size_t>> write_response(TlsStream&, Response&);
extern template Task<std::tuple<ErrorCode>> accept(websocket::stream<TlsStream>&, const Request&);
extern template Task<std::tuple<ErrorCode, std::size_t>> read(websocket::stream<TlsStream>&, beast::flat_buffer&);
extern template Task<std::tuple<ErrorCode, std::size_t>> write(websocket::stream<TlsStream>&, asio::const_buffer);
extern template Task<std::tuple<ErrorCode>> close(websocket::stream<TlsStream>&, const websocket::close_reason&);
extern template Task<std::tuple<ErrorCode>> handshake(websocket::stream<PhoneStream>&, std::string_view,
                                                      std::string_view);
extern template Task<std::tuple<ErrorCode, std::size_t>> read(websocket::stream<PhoneStream>&, beast::flat_buffer&);
extern template Task<std::tuple<ErrorCode, std::size_t>> write(websocket::stream<PhoneStream>&, asio::const_buffer);
extern template Task<std::tuple<ErrorCode>> close(websocket::stream<PhoneStream>&, const websocket::close_reason&);

}  // namespace qv::relay::testing::streams
