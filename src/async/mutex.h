#pragma once

// An awaitable mutual-exclusion lock for coroutines on a multi-thread context.
//
//   auto guard = co_await mutex.lock();   // FIFO; throws operation_aborted if cancelled
//   auto guard = mutex.lock_blocking();   // the same, from a thread outside the runtime
//
// Unlocking hands the lock straight to the longest waiter, so no waiter can be
// overtaken and no wake-up is lost. A cancelled wait leaves the queue consistent.

#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "async/detail/waiter.h"

namespace qv::async {

class AsyncMutex {
  struct State;

 public:
  // Holds the lock until destroyed or unlock() is called. Movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void unlock() {
      if (auto s = std::move(state_)) AsyncMutex::release(s);
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completion signature void(error_code, Guard).
  template <class Token = asio::use_awaitable_t<>>
  auto lock(Token&& token = {}) {
    return asio::async_initiate<Token, void(detail::error_code, Guard)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (!state->locked) {
            state->locked = true;
            lock.unlock();
            detail::complete_now(std::move(handler), detail::error_code{}, Guard(state));
            return;
          }
          detail::park(state, &State::waiters, std::move(handler));
        },
        token);
  }

  // Waits for the lock by blocking the calling thread, in the same queue as
  // the awaiting tasks. Only for threads that run no tasks (the blocking
  // pool, tools, tests): a runtime thread blocked here may be the one the
  // holder needs.
  Guard lock_blocking() {
    std::future<Guard> granted;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->locked) {
        state_->locked = true;
        return Guard(state_);
      }
      auto waiter = std::make_shared<BlockingWaiter>();
      granted = waiter->promise.get_future();
      state_->waiters.push_back(std::move(waiter));
    }
    return granted.get();
  }

  // The lock when it is free right now, without waiting.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

  bool is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
  }

  // Whether a task or thread waits for the lock now.
  bool has_waiters() const {
    std::lock_guard lock(state_->mutex);
    return !state_->waiters.empty();
  }

 private:
  struct State {
    std::mutex mutex;
    bool locked = false;
    detail::WaitList<Guard> waiters;
  };

  // A blocked thread in the queue; the hand-over wakes it directly.
  struct BlockingWaiter final : detail::Waiter<Guard> {
    std::promise<Guard> promise;
    void complete(detail::error_code, Guard guard) override { promise.set_value(std::move(guard)); }
  };

  static void release(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mutex);
    auto next = s->waiters.pop_front();
    if (!next) {
      s->locked = false;
      return;
    }
    // Ownership passes directly to the next waiter; `locked` stays true.
    lock.unlock();
    next->complete(detail::error_code{}, Guard(s));
  }

  std::shared_ptr<State> state_;
};

}  // namespace qv::async
