#pragma once

// Timers for coroutines: a cancellable sleep and a deadline around another task.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include "async/asio.h"

namespace qv::async {

using Clock = std::chrono::steady_clock;

// Waits for d on the caller's executor. A cancelled sleep throws
// boost::system::system_error(operation_aborted).
asio::awaitable<void> sleep_for(Clock::duration d);

// Runs task, giving up (and cancelling it) after d: nullopt on timeout. T must be
// default-constructible (a limit of co_spawn, which racing uses).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(Clock::duration d, asio::awaitable<T> task) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(d));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// As above for a task without a value: true when it finished in time.
asio::awaitable<bool> with_timeout(Clock::duration d, asio::awaitable<void> task);

}  // namespace qv::async
