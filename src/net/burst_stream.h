// A stream layer that can hold a write back. A held write is copied aside
// and completes at once; the next write that is not held sends what was held
// and its own bytes together, in one gathered write. A WebSocket writer (the
// relay link's, a local connection's) holds all but the last message of a
// burst, so a burst of small frames (or, under TLS, of small records) costs
// one system call, not one each. Reads pass straight through, after any
// bytes put back: those read off the connection before the layer took it
// over (what followed an upgrade request in the HTTP reader's buffer).
//
// A hold covers one write only: a pong or close reply the reader's side
// writes next goes out at once, not behind a burst that will not come.
// Writes reach the layer one at a time (the WebSocket and TLS layers above
// serialize them), so what was held keeps its order with what follows.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "async/strand_base.h"

namespace qv::net {

template <class Next>
class BurstStream {
 public:
  using next_layer_type = Next;
  // TLS streams above ask for the socket under it all.
  using lowest_layer_type = typename Next::socket_type;
  using executor_type = typename Next::executor_type;
  using ErrorCode = boost::system::error_code;

  template <class... Args>
  explicit BurstStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }
  lowest_layer_type& lowest_layer() { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const { return next_.socket(); }
  executor_type get_executor() { return next_.get_executor(); }

  // Whether the next write is held back; clearing it sends nothing by itself.
  void hold_next_write(bool on) { holding_ = on; }

  // Bytes the next reads return before any from the connection.
  void put_back(std::string bytes) { unread_ = std::move(bytes); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) { start_read(std::move(handler), buffers); }, token,
        buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) { start_write(std::move(handler), buffers); }, token,
        buffers);
  }

 private:
  template <class Handler, class MutableBuffers>
  void start_read(Handler handler, const MutableBuffers& buffers) {
    namespace asio = boost::asio;
    if (unread_.empty()) {
      next_.async_read_some(buffers, std::move(handler));
      return;
    }
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(unread_));
    unread_.erase(0, n);
    if (unread_.empty()) std::string().swap(unread_);
    // Never completed inside the call that started it.
    auto executor = asio::get_associated_executor(handler, next_.get_executor());
    asio::post(executor, boost::beast::bind_front_handler(std::move(handler), ErrorCode{}, n));
  }

  template <class Handler, class ConstBuffers>
  void start_write(Handler handler, const ConstBuffers& buffers) {
    namespace asio = boost::asio;
    const std::size_t size = asio::buffer_size(buffers);
    if (std::exchange(holding_, false)) {
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        const asio::const_buffer b(*it);
        held_.append(static_cast<const char*>(b.data()), b.size());
      }
      // Never completed inside the call that started it. Deferred on the
      // runtime under the writer's strand: it runs on this thread once the
      // strand's current work is done and resumes the writer there, where a
      // post to the strand itself would wake another thread for every
      // message of the burst.
      auto executor = asio::get_associated_executor(handler, next_.get_executor());
      asio::defer(async::strand_base(executor), boost::beast::bind_front_handler(std::move(handler), ErrorCode{}, size));
      return;
    }
    if (held_.empty()) {
      next_.async_write_some(buffers, std::move(handler));
      return;
    }
    auto executor = asio::get_associated_executor(handler, next_.get_executor());
    asio::async_write(next_, boost::beast::buffers_cat(asio::const_buffer(held_.data(), held_.size()), buffers),
                      asio::bind_executor(executor, [this, size, handler = std::move(handler)](
                                                        ErrorCode ec, std::size_t) mutable {
                        release_held();
                        std::move(handler)(ec, ec ? 0 : size);
                      }));
  }

  // Keeps the room of an ordinary burst for the next; a large one's goes
  // back, so a connection does not keep the size of its largest burst.
  void release_held() {
    if (held_.capacity() > kKeptHeldBytes) {
      std::string().swap(held_);
    } else {
      held_.clear();
    }
  }

  static constexpr std::size_t kKeptHeldBytes = std::size_t{1} << 20;

  Next next_;
  bool holding_ = false;
  std::string held_;
  std::string unread_;
};

// The burst layer of a WebSocket: right under it, or under its TLS layer.
template <class Ws>
auto& burst_layer_of(Ws& ws) {
  if constexpr (requires { ws.next_layer().hold_next_write(true); }) {
    return ws.next_layer();
  } else {
    return ws.next_layer().next_layer();
  }
}

// One burst of WebSocket writes: each message but the last is held back, and
// the last sends them all. A hold left unused (a write failed first) is
// cleared on the way out, so what is held goes out with the next write (a
// close, say).
template <class Ws>
class BurstWrites {
 public:
  explicit BurstWrites(Ws& ws) : layer_(burst_layer_of(ws)) {}
  ~BurstWrites() { layer_.hold_next_write(false); }
  BurstWrites(const BurstWrites&) = delete;
  BurstWrites& operator=(const BurstWrites&) = delete;

  // Call before each write: whether more of the burst follows it.
  void before_write(bool more_follow) { layer_.hold_next_write(more_follow); }

 private:
  std::remove_reference_t<decltype(burst_layer_of(std::declval<Ws&>()))>& layer_;
};

// The WebSocket close handshake ends the layer below.
template <class Next>
void teardown(boost::beast::role_type role, BurstStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BurstStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace qv::net
