#pragma once

// The process's asynchronous runtime: one io_context run by several threads, plus
// a blocking pool (see blocking.h) for work that must not occupy those threads.
//
//   qv::async::Runtime rt;
//   int code = rt.block_on(run_daemon());
//
// Tasks that race waits with `||` should run on a strand (spawn() and block_on()
// do this), so that a branch's cancellation never runs beside the branch itself.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <future>
#include <memory>
#include <utility>

#include "async/asio.h"
#include "async/detail/outcome.h"

namespace boost::asio {
class io_context;
}

namespace qv::async {

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: hardware concurrency, at least 2
  std::size_t blocking_threads = 0;  // 0: hardware concurrency, at least 4
};

// Hands the allocator's free memory back to the system; after a large
// message, say, whose buffers would otherwise stay with the process.
// glibc keeps its own settings: arenas, one for each few threads, so that
// many small messages from many phones do not queue for one lock, and an
// mmap threshold that rises to a large block's size once one is freed, so
// large messages' buffers are reused from the heap, not mapped afresh. A
// thread arena's free top is not reached here; glibc gives it back once it
// grows past twice the largest block freed.
void release_free_memory();

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops the event loop, joins its threads and then the blocking pool. Tasks
  // still suspended are destroyed without resuming.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context();
  asio::any_io_executor executor();
  std::size_t worker_threads() const;

  // Starts task on its own strand and does not wait; an exception escaping it is
  // dropped, so long-lived tasks handle their own failures.
  template <class T>
  void spawn(asio::awaitable<T> task) {
    asio::co_spawn(asio::make_strand(executor()), std::move(task), asio::detached);
  }

  // Runs task on its own strand and blocks the calling thread (not a runtime
  // thread) until it completes; returns its value or rethrows its exception.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    detail::Outcome<T> out;
    std::promise<void> done;
    auto body = [](asio::awaitable<T> t, detail::Outcome<T>& o) -> asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        o.set_value();
      } else {
        o.set_value(co_await std::move(t));
      }
    };
    asio::co_spawn(asio::make_strand(executor()), body(std::move(task), out), [&](std::exception_ptr e) {
      if (e) out.set_exception(e);
      done.set_value();
    });
    done.get_future().wait();
    return std::move(out).get();
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts task detached on a new strand of ex.
template <class T>
void spawn(asio::any_io_executor ex, asio::awaitable<T> task) {
  asio::co_spawn(asio::make_strand(ex), std::move(task), asio::detached);
}

}  // namespace qv::async
