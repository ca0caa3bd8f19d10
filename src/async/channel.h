#pragma once

// An unbounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = make_channel<Message>();
//   tx.send(msg);                              // never waits; false once rx is gone
//   while (auto m = co_await rx.recv()) ...    // nullopt once every Sender is gone and drained
//   co_await rx.ready();                       // a value waits (or the channel ended); nothing taken
//
// Each sender's messages arrive in the order it sent them. The channel closes for
// the receiver when the last Sender is destroyed or closed.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/detail/waiter.h"

namespace qv::async {

enum class TryRecvError { empty, closed };

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // An unconnected sender: send() always fails.
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) { acquire(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      close();
      state_ = o.state_;
      acquire();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Queues value for the receiver. False (value dropped) when the receiver is gone
  // or this sender is closed.
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    if (auto w = state_->waiters.pop_front()) {
      lock.unlock();
      w->complete(detail::error_code{}, std::optional<T>(std::move(value)));
      return true;
    }
    state_->queue.push_back(std::move(value));
    auto watchers = state_->watchers.take_all();
    lock.unlock();
    for (auto& w : watchers) w->complete(detail::error_code{});
    return true;
  }

  // True when the receiver has been dropped or closed (or this sender is closed).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Gives up this sender's share of the channel; the receiver sees the end once
  // every sender has done so.
  void close() {
    auto s = std::move(state_);
    if (!s) return;
    std::unique_lock lock(s->mutex);
    if (--s->senders != 0) return;
    // Last sender: a parked receive only exists while the queue is empty.
    auto waiters = s->waiters.take_all();
    auto watchers = s->watchers.take_all();
    lock.unlock();
    for (auto& w : waiters) w->complete(detail::error_code{}, std::optional<T>());
    for (auto& w : watchers) w->complete(detail::error_code{});
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  friend class Receiver<T>;

  struct State {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    detail::WaitList<std::optional<T>> waiters;
    detail::WaitList<> watchers;  // ready() waits
  };

  explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void acquire() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<State> state_;
};

template <class T>
class Receiver {
  using State = typename Sender<T>::State;

 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Completion signature void(error_code, std::optional<T>): the next value, or
  // nullopt once every sender is gone and the queue is drained.
  template <class Token = asio::use_awaitable_t<>>
  auto recv(Token&& token = {}) {
    return asio::async_initiate<Token, void(detail::error_code, std::optional<T>)>(
        [state = state_](auto handler) {
          if (!state) {
            detail::complete_now(std::move(handler), detail::error_code{}, std::optional<T>());
            return;
          }
          std::unique_lock lock(state->mutex);
          if (!state->queue.empty()) {
            std::optional<T> v(std::move(state->queue.front()));
            state->queue.pop_front();
            lock.unlock();
            detail::complete_now(std::move(handler), detail::error_code{}, std::move(v));
            return;
          }
          if (state->senders == 0) {
            lock.unlock();
            detail::complete_now(std::move(handler), detail::error_code{}, std::optional<T>());
            return;
          }
          detail::park(state, &State::waiters, std::move(handler));
        },
        token);
  }

  // Completion signature void(error_code): completes once a value is queued
  // or every sender is gone, and takes nothing, so a wait raced against
  // another (and cancelled) never loses a value.
  template <class Token = asio::use_awaitable_t<>>
  auto ready(Token&& token = {}) {
    return asio::async_initiate<Token, void(detail::error_code)>(
        [state = state_](auto handler) {
          if (!state) {
            detail::complete_now(std::move(handler), detail::error_code{});
            return;
          }
          std::unique_lock lock(state->mutex);
          if (!state->queue.empty() || state->senders == 0) {
            lock.unlock();
            detail::complete_now(std::move(handler), detail::error_code{});
            return;
          }
          detail::park(state, &State::watchers, std::move(handler));
        },
        token);
  }

  // The next value if one is queued right now.
  std::expected<T, TryRecvError> try_recv() {
    if (!state_) return std::unexpected(TryRecvError::closed);
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      T v(std::move(state_->queue.front()));
      state_->queue.pop_front();
      return v;
    }
    return std::unexpected(state_->senders == 0 ? TryRecvError::closed : TryRecvError::empty);
  }

  // Number of values waiting.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Refuses further sends and drops the queued values.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    std::list<std::shared_ptr<detail::Waiter<std::optional<T>>>> waiters;
    std::list<std::shared_ptr<detail::Waiter<>>> watchers;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      waiters = state_->waiters.take_all();
      watchers = state_->watchers.take_all();
    }
    for (auto& w : waiters) w->complete(asio::error::operation_aborted, std::optional<T>());
    for (auto& w : watchers) w->complete(asio::error::operation_aborted);
    state_.reset();
    // `dropped` is destroyed here, outside the lock: a value may itself hold a Sender.
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

  std::shared_ptr<State> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<typename Sender<T>::State>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace qv::async
