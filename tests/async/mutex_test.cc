#include "async/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/sleep.h"

namespace qv::async {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, MutualExclusionAcrossThreads) {
  constexpr int kTasks = 16;
  constexpr int kRounds = 500;
  Runtime rt({.worker_threads = 4});
  AsyncMutex mutex;
  long counter = 0;  // deliberately not atomic: only the lock protects it
  std::atomic<int> inside{0};
  auto [done_tx, done_rx] = make_channel<int>();
  auto worker = [&](Sender<int> done) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await mutex.lock();
      EXPECT_EQ(inside.fetch_add(1), 0);
      long seen = counter;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      counter = seen + 1;
      inside.fetch_sub(1);
    }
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
  EXPECT_EQ(counter, kTasks * kRounds);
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

}  // namespace
}  // namespace qv::async
