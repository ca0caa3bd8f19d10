#pragma once

// Wake-ups between tasks, with a stored permit.
//
// notify_one() wakes the longest waiter, or, when nobody waits, leaves one permit
// that the next notified() takes at once; several notify_one() calls with nobody
// waiting still leave a single permit. notify_all() wakes every current waiter and
// leaves no permit, but it advances generation(): a wait made with
// notified_since(g) completes at once when notify_all() ran after g was read,
// which makes "read generation, check condition, wait" free of lost wake-ups.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "async/detail/waiter.h"

namespace qv::async {

class Notifier {
  struct State;

 public:
  Notifier() : state_(std::make_shared<State>()) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify_one() {
    std::unique_lock lock(state_->mutex);
    if (auto w = state_->waiters.pop_front()) {
      lock.unlock();
      w->complete(detail::error_code{});
      return;
    }
    state_->permit = true;
  }

  void notify_all() {
    std::unique_lock lock(state_->mutex);
    ++state_->generation;
    auto waiters = state_->waiters.take_all();
    lock.unlock();
    for (auto& w : waiters) w->complete(detail::error_code{});
  }

  // The count of notify_all() calls so far.
  std::uint64_t generation() const {
    std::lock_guard lock(state_->mutex);
    return state_->generation;
  }

  // Completion signature void(error_code): a notify_one() (or stored permit) or a
  // notify_all() reached this wait.
  template <class Token = asio::use_awaitable_t<>>
  auto notified(Token&& token = {}) {
    return wait(std::nullopt, std::forward<Token>(token));
  }

  // As notified(), and also completes at once when generation() has moved past g.
  template <class Token = asio::use_awaitable_t<>>
  auto notified_since(std::uint64_t g, Token&& token = {}) {
    return wait(g, std::forward<Token>(token));
  }

 private:
  struct State {
    mutable std::mutex mutex;
    bool permit = false;
    std::uint64_t generation = 0;
    detail::WaitList<> waiters;
  };

  template <class Token>
  auto wait(std::optional<std::uint64_t> since, Token&& token) {
    return asio::async_initiate<Token, void(detail::error_code)>(
        [state = state_, since](auto handler) {
          std::unique_lock lock(state->mutex);
          bool ready = since && *since != state->generation;
          if (!ready && state->permit) {
            state->permit = false;
            ready = true;
          }
          if (ready) {
            lock.unlock();
            detail::complete_now(std::move(handler), detail::error_code{});
            return;
          }
          detail::park(state, &State::waiters, std::move(handler));
        },
        token);
  }

  std::shared_ptr<State> state_;
};

}  // namespace qv::async
