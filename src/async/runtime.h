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
  // The blocking pool's threads for everyone's work (blocking.h), and one
  // more for the daemon's own; 0: hardware concurrency, at least 4.
  std::size_t blocking_threads = 0;
  // Fixes glibc's mmap and trim thresholds at 4 MiB. A block that large (a
  // large message's buffer) gets a mapping of its own, which goes back to
  // the system when it is freed, and an arena whose free top grows past it
  // gives that back; what smaller blocks leave inside the arenas is handed
  // back by release_free_memory. Left alone, glibc raises both thresholds
  // each time a mapped block is freed (up to 32 and 64 MiB), and large
  // messages' buffers then stay with the process. Below 4 MiB buffers are
  // reused from the heap, without a fresh mapping whose pages all fault in.
  // The arenas stay glibc's own, one for each few threads, so that many
  // small messages from many phones do not queue for one arena's lock.
  // With the thresholds, freed blocks of 1 to 8 MiB are kept an idle second
  // for the next (large_blocks.h), so that large messages in a row do not
  // fault fresh pages in for each. false leaves the allocator as it is; so does any glibc.malloc setting in
  // GLIBC_TUNABLES, or MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_ or
  // MALLOC_ARENA_MAX, in the environment.
  bool fixed_thresholds = true;
};

// Hands the allocator's free memory back to the system; after a large
// message, say, whose buffers would otherwise stay with the process.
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
