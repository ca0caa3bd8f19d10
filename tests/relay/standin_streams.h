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
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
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

// The stand-in's TCP: a test can hold its reading. While held nothing is
// taken from the socket, so no layer above answers anything, a ping
// included, as from a relay that has stopped. (A rate limit of zero would
// not do: Beast still reads a byte a second, and each byte can complete a
// ping that is then answered.) hold() runs on the stream's executor.
class TcpStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;
  // For TLS over it.
  using lowest_layer_type = asio::ip::tcp::socket;

  explicit TcpStream(asio::ip::tcp::socket socket)
      : next_(std::move(socket)), released_(next_.get_executor(), asio::steady_timer::time_point::max()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  void hold(bool held) {
    held_ = held;
    released_.cancel();
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Waits while the stream is held, then reads. A read already waiting on
  // the socket when the hold begins still takes what arrives next, once.
  // (Waiting for readability first, to catch that too, stalled TLS reads
  // now and then under load.)
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(ErrorCode, std::size_t)>(
        [this, buffers, coro = asio::coroutine()](auto& self, ErrorCode ec = {}, std::size_t n = 0) mutable {
          BOOST_ASIO_CORO_REENTER(coro) {
            while (held_ && next_.socket().is_open()) {
              BOOST_ASIO_CORO_YIELD released_.async_wait(std::move(self));
            }
            BOOST_ASIO_CORO_YIELD next_.async_read_some(buffers, std::move(self));
            self.complete(ec, n);
          }
        },
        token, next_);
  }

 private:
  next_layer_type next_;
  bool held_ = false;
  // Never expires: hold() cancels the waits on it.
  asio::steady_timer released_;
};

// A WebSocket's closing goes to the TCP stream beneath.
template <class Handler>
void async_teardown(beast::role_type role, TcpStream& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer().socket(), std::forward<Handler>(handler));
}
inline void teardown(beast::role_type role, TcpStream& stream, ErrorCode& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer().socket(), ec);
}

using TlsStream = asio::ssl::stream<TcpStream>;

template <class Next>
TcpStream& tcp_of(websocket::stream<Next>& ws) {
  if constexpr (std::is_same_v<Next, TcpStream>) {
    return ws.next_layer();
  } else {
    return ws.next_layer().next_layer();
  }
}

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
