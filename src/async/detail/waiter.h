#pragma once

// Parked asynchronous waits, shared by the primitives in this folder.
//
// Each primitive keeps its state behind a std::mutex with one WaitList per kind of
// wait. A parked wait completes exactly once: either the primitive or a
// cancellation unlinks it under the state's lock, and only the one that unlinked
// it completes it. Completions are posted to the waiter's own executor, never run
// inline, so no caller code runs under a primitive's lock.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "async/asio.h"

namespace qv::async::detail {

using boost::system::error_code;

// One parked wait whose completion signature is void(error_code, Args...).
template <class... Args>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Posts the completion to the handler's executor. Called at most once.
  virtual void complete(error_code ec, Args... args) = 0;

  typename std::list<std::shared_ptr<Waiter>>::iterator pos;
  bool queued = false;
};

template <class Handler, class... Args>
class WaiterImpl final : public Waiter<Args...> {
 public:
  explicit WaiterImpl(Handler&& h)
      : handler_(std::move(h)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  void complete(error_code ec, Args... args) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), ec, tup = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&](auto&&... a) { std::move(h)(ec, std::move(a)...); }, std::move(tup));
    });
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// FIFO of parked waits. Not thread-safe by itself: the owner holds its lock.
// Waits still parked when the list is destroyed complete with operation_aborted.
template <class... Args>
class WaitList {
 public:
  using Node = Waiter<Args...>;

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() {
    while (auto n = pop_front()) n->complete(asio::error::operation_aborted, Args{}...);
  }

  bool empty() const { return list_.empty(); }

  void push_back(std::shared_ptr<Node> n) {
    n->queued = true;
    list_.push_back(std::move(n));
    list_.back()->pos = std::prev(list_.end());
  }

  std::shared_ptr<Node> pop_front() {
    if (list_.empty()) return nullptr;
    auto n = std::move(list_.front());
    list_.pop_front();
    n->queued = false;
    return n;
  }

  // Unlinks every parked wait, for completing once the owner's lock is released:
  // a completion posted to an executor that is shutting down destroys its
  // handler at once, and that may take the same lock.
  std::list<std::shared_ptr<Node>> take_all() {
    for (auto& n : list_) n->queued = false;
    return std::exchange(list_, {});
  }

  // Unlinks n when it is still parked; null when it was already completed.
  std::shared_ptr<Node> remove(Node* n) {
    if (!n->queued) return nullptr;
    auto owned = std::move(*n->pos);
    list_.erase(n->pos);
    owned->queued = false;
    return owned;
  }

 private:
  std::list<std::shared_ptr<Node>> list_;
};

// Cancellation handler installed in a parked wait's slot. It holds only weak
// references: a late signal after completion, or after the primitive is gone,
// does nothing.
template <class State, class... Args>
class CancelWait {
 public:
  using List = WaitList<Args...>;
  CancelWait(std::weak_ptr<State> state, List State::*list, std::weak_ptr<Waiter<Args...>> node)
      : state_(std::move(state)), list_(list), node_(std::move(node)) {}

  void operator()(asio::cancellation_type) {
    auto state = state_.lock();
    auto node = node_.lock();
    if (!state || !node) return;
    std::shared_ptr<Waiter<Args...>> owned;
    {
      std::lock_guard lock(state->mutex);
      owned = ((*state).*list_).remove(node.get());
    }
    if (owned) owned->complete(asio::error::operation_aborted, Args{}...);
  }

 private:
  std::weak_ptr<State> state_;
  List State::*list_;
  std::weak_ptr<Waiter<Args...>> node_;
};

// Parks handler h on state->*list. The caller holds state->mutex.
template <class... Args, class State, class Handler>
void park(const std::shared_ptr<State>& state, WaitList<Args...> State::*list, Handler&& h) {
  auto slot = asio::get_associated_cancellation_slot(h);
  auto node = std::make_shared<WaiterImpl<std::decay_t<Handler>, Args...>>(std::forward<Handler>(h));
  if (slot.is_connected()) {
    slot.template emplace<CancelWait<State, Args...>>(state, list, std::weak_ptr<Waiter<Args...>>(node));
  }
  ((*state).*list).push_back(std::move(node));
}

// Completes handler h at once (posted), without parking it.
template <class Handler, class... Args>
void complete_now(Handler&& h, error_code ec, Args&&... args) {
  WaiterImpl<std::decay_t<Handler>, std::decay_t<Args>...> w(std::forward<Handler>(h));
  w.complete(ec, std::forward<Args>(args)...);
}

}  // namespace qv::async::detail
