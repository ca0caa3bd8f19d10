#pragma once

// Runs blocking work on the blocking pool of the caller's execution context, so it
// never occupies an event-loop thread.
//
//   std::string text = co_await run_blocking(share, [&] { return read_whole_file(path); });
//
// The coroutine resumes on its own executor with fn's result, or fn's exception is
// rethrown there. The work cannot be cancelled once queued: a cancelled caller
// still waits for fn to finish.
//
// The pool is shared out by whose work a job is (its Share), so that one
// sender's slow work never holds another's:
// - The daemon's own work goes first: a free thread takes it before any
//   sender's. The pool has one thread more than its size and senders' work
//   never occupies more than its size, so the daemon's work never waits for
//   a sender's job to end (only for the daemon's own). Work a sender asked
//   for is that sender's, not the daemon's.
// - A sender's jobs start in the order it queued them. A free thread goes to
//   the sender that runs the fewest jobs; senders that run as many take turns.
// - A sender's fair share is half the pool's threads (at least one): it never
//   runs more at once, whatever it queues. So while one sender floods the
//   pool another finds a thread free; while several do, a newcomer gets the
//   next thread that frees.
// Only work that occupies a thread belongs here: a child process (git, say)
// is awaited on the event loop, holding no thread while it runs.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "async/asio.h"
#include "async/detail/outcome.h"

namespace boost::asio {
class execution_context;
}

namespace qv::async {

// Whose blocking work a job is.
struct Share {
  // The paired device the work is done for; empty for the daemon's own work
  // on its sessions (a turn's end, its record writes).
  std::string owner;

  static Share daemon() { return {}; }
  friend bool operator==(const Share&, const Share&) = default;
};

// Queues fn on ctx's blocking pool (created on first use with the default
// size). Work handed over once the context shuts down is dropped.
void post_blocking(asio::execution_context& ctx, Share share, std::move_only_function<void()> fn);
// The daemon's own work.
inline void post_blocking(asio::execution_context& ctx, std::move_only_function<void()> fn) {
  post_blocking(ctx, Share::daemon(), std::move(fn));
}

// Gives ctx a blocking pool of `threads` threads (at least one) for everyone's
// work, and one more for the daemon's alone; must precede any post_blocking on ctx.
void install_blocking_pool(asio::execution_context& ctx, std::size_t threads);

template <class F>
auto run_blocking(Share share, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Box = detail::Outcome<R>;
  auto ex = co_await asio::this_coro::executor;
  auto& ctx = asio::query(ex, asio::execution::context);
  Box box = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Box)>(
      [&ctx, &fn, &share](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        post_blocking(ctx, std::move(share), [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
          Box b = Box::capture(fn);
          auto hex = asio::get_associated_executor(handler);
          asio::post(hex,
                     [handler = std::move(handler), b = std::move(b)]() mutable { std::move(handler)(std::move(b)); });
          work.reset();
        });
      },
      asio::use_awaitable);
  co_return std::move(box).get();
}

// The daemon's own work.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  // Named before the co_await: g++ 12 mis-destroys a temporary built in its expression.
  Share daemon = Share::daemon();
  co_return co_await run_blocking(std::move(daemon), std::move(fn));
}

}  // namespace qv::async
