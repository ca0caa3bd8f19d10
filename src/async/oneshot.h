#pragma once

// A single value from one sender to one awaiter.
//
//   auto [tx, rx] = make_oneshot<Reply>();
//   std::move(tx).send(reply);                 // false when rx is gone
//   std::optional<Reply> r = co_await rx.recv();   // nullopt when tx was dropped unsent

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/channel.h"  // TryRecvError
#include "async/detail/waiter.h"

namespace qv::async {

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Delivers the value. False (value dropped) when the receiver is gone or this
  // sender was already used.
  bool send(T value) {
    auto s = std::move(state_);
    if (!s) return false;
    std::unique_lock lock(s->mutex);
    s->sender_done = true;
    if (!s->receiver_alive) return false;
    if (auto w = s->waiters.pop_front()) {
      lock.unlock();
      w->complete(detail::error_code{}, std::optional<T>(std::move(value)));
      return true;
    }
    s->value.emplace(std::move(value));
    return true;
  }

  // True when nobody will ever read a value sent now.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  friend class OneShotReceiver<T>;

  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;
    bool receiver_alive = true;
    detail::WaitList<std::optional<T>> waiters;
  };

  explicit OneShotSender(std::shared_ptr<State> s) : state_(std::move(s)) {}

  void drop() {
    auto s = std::move(state_);
    if (!s) return;
    std::lock_guard lock(s->mutex);
    s->sender_done = true;
    while (auto w = s->waiters.pop_front()) w->complete(detail::error_code{}, std::optional<T>());
  }

  std::shared_ptr<State> state_;
};

template <class T>
class OneShotReceiver {
  using State = typename OneShotSender<T>::State;

 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { close(); }

  // Completion signature void(error_code, std::optional<T>): the value, or nullopt
  // when the sender was dropped without sending (or the value was already taken).
  template <class Token = asio::use_awaitable_t<>>
  auto recv(Token&& token = {}) {
    return asio::async_initiate<Token, void(detail::error_code, std::optional<T>)>(
        [state = state_](auto handler) {
          if (!state) {
            detail::complete_now(std::move(handler), detail::error_code{}, std::optional<T>());
            return;
          }
          std::unique_lock lock(state->mutex);
          if (state->value || state->sender_done) {
            std::optional<T> v = std::exchange(state->value, std::nullopt);
            lock.unlock();
            detail::complete_now(std::move(handler), detail::error_code{}, std::move(v));
            return;
          }
          detail::park(state, &State::waiters, std::move(handler));
        },
        token);
  }

  // The value if it has arrived; closed when the sender is gone without one.
  std::expected<T, TryRecvError> try_recv() {
    if (!state_) return std::unexpected(TryRecvError::closed);
    std::lock_guard lock(state_->mutex);
    if (state_->value) return *std::exchange(state_->value, std::nullopt);
    return std::unexpected(state_->sender_done ? TryRecvError::closed : TryRecvError::empty);
  }

  // Refuses the value; a later send() reports false.
  void close() {
    auto s = std::move(state_);
    if (!s) return;
    std::optional<T> dropped;
    std::lock_guard lock(s->mutex);
    s->receiver_alive = false;
    dropped.swap(s->value);
    while (auto w = s->waiters.pop_front()) w->complete(asio::error::operation_aborted, std::optional<T>());
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

  std::shared_ptr<State> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<typename OneShotSender<T>::State>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace qv::async
