#include "async/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>
#include <vector>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/sleep.h"

namespace qv::async {
namespace {

using namespace std::chrono_literals;

// A count that only the lock protects (deliberately not atomic), and a
// check that nobody else is inside while it is changed.
struct Guarded {
  long counter = 0;
  std::atomic<int> inside{0};
};

// `rounds` additions, each under the lock and with a suspension in the
// middle, so another holder would be caught.
asio::awaitable<void> add_under_lock(AsyncMutex& mutex, Guarded& g, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await mutex.lock();
    EXPECT_EQ(g.inside.fetch_add(1), 0);
    long seen = g.counter;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    g.counter = seen + 1;
    g.inside.fetch_sub(1);
  }
}

TEST(AsyncMutex, MutualExclusionAcrossThreads) {
  constexpr int kTasks = 16;
  constexpr int kRounds = 500;
  Runtime rt({.worker_threads = 4});
  AsyncMutex mutex;
  Guarded g;
  auto [done_tx, done_rx] = make_channel<int>();
  auto worker = [&](Sender<int> done) -> asio::awaitable<void> {
    co_await add_under_lock(mutex, g, kRounds);
    done.send(1);
  };
  for (int t = 0; t < kTasks; ++t) rt.spawn(worker(done_tx));
  done_tx.close();
  int finished = rt.block_on([](Receiver<int>& rx) -> asio::awaitable<int> {
    int n = 0;
    while (co_await rx.recv()) ++n;
    co_return n;
  }(done_rx));
  EXPECT_EQ(finished, kTasks);
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(g.counter, kTasks * kRounds);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  asio::io_context ctx;
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    mutex.lock(asio::bind_executor(ctx, [&order, i](boost::system::error_code ec, AsyncMutex::Guard g) {
      EXPECT_FALSE(ec);
      EXPECT_TRUE(g.owns_lock());
      order.push_back(i);
    }));
  }
  first.reset();
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledLockLeavesTheMutexUsable) {
  Runtime rt({.worker_threads = 4});
  AsyncMutex mutex;
  rt.block_on([](AsyncMutex& mutex) -> asio::awaitable<void> {
    auto held = mutex.try_lock();
    EXPECT_TRUE(held);
    // The wait loses the race; the lock must not be handed to it later.
    auto lost = co_await with_timeout(5ms, mutex.lock());
    EXPECT_FALSE(lost.has_value());
    held.reset();
    EXPECT_FALSE(mutex.is_locked());
    auto again = co_await mutex.lock();
    EXPECT_TRUE(again.owns_lock());
  }(mutex));
}

// A thread outside the runtime (the blocking pool, a tool) and the tasks
// exclude each other; the thread waits in the same queue.
TEST(AsyncMutex, BlockingLockExcludesTasks) {
  constexpr int kRounds = 2000;
  Runtime rt({.worker_threads = 2});
  AsyncMutex mutex;
  Guarded g;
  std::thread thread([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = mutex.lock_blocking();
      EXPECT_TRUE(guard.owns_lock());
      EXPECT_EQ(g.inside.fetch_add(1), 0);
      ++g.counter;
      g.inside.fetch_sub(1);
    }
  });
  rt.block_on(add_under_lock(mutex, g, kRounds));
  thread.join();
  EXPECT_EQ(g.counter, 2 * kRounds);
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace qv::async
