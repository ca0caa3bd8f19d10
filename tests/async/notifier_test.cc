#include "async/notifier.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <mutex>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/sleep.h"

namespace qv::async {
namespace {

using namespace std::chrono_literals;

// Counts completions of callback-style waits on one io_context.
struct Waits {
  asio::io_context ctx;
  int completed = 0;
  int aborted = 0;
  // Runs what is ready; restart() because a context that ran out of work stays stopped.
  void settle() {
    ctx.restart();
    ctx.poll();
  }
  auto handler() {
    return asio::bind_executor(ctx, [this](boost::system::error_code ec) { ec ? ++aborted : ++completed; });
  }
};

TEST(AsyncNotifier, NotifyOneWithoutWaiterLeavesOnePermit) {
  Waits w;
  Notifier n;
  n.notify_one();
  n.notify_one();  // still a single permit
  n.notified(w.handler());
  n.notified(w.handler());
  w.settle();
  EXPECT_EQ(w.completed, 1);
  n.notify_one();
  w.settle();
  EXPECT_EQ(w.completed, 2);
}

TEST(AsyncNotifier, NotifyAllWakesEveryWaiterAndKeepsNoPermit) {
  Waits w;
  Notifier n;
  for (int i = 0; i < 3; ++i) n.notified(w.handler());
  n.notify_all();
  w.settle();
  EXPECT_EQ(w.completed, 3);
  n.notified(w.handler());
  w.settle();
  EXPECT_EQ(w.completed, 3);
  n.notify_one();
  w.settle();
  EXPECT_EQ(w.completed, 4);
}

TEST(AsyncNotifier, NotifiedSinceSeesAnEarlierNotifyAll) {
  Waits w;
  Notifier n;
  auto g = n.generation();
  n.notify_all();  // nobody waits yet
  n.notified_since(g, w.handler());
  w.settle();
  EXPECT_EQ(w.completed, 1);
  n.notified_since(n.generation(), w.handler());
  w.settle();
  EXPECT_EQ(w.completed, 1);
  n.notify_all();
  w.settle();
  EXPECT_EQ(w.completed, 2);
}

TEST(AsyncNotifier, DestroyedNotifierAbortsItsWaiters) {
  Waits w;
  {
    Notifier n;
    n.notified(w.handler());
  }
  w.ctx.run();
  EXPECT_EQ(w.aborted, 1);
}

TEST(AsyncNotifier, CancelledWaitDoesNotEatTheNextNotify) {
  Runtime rt({.worker_threads = 4});
  Notifier n;
  rt.block_on([](Notifier& n) -> asio::awaitable<void> {
    EXPECT_FALSE(co_await with_timeout(5ms, n.notified()));
    n.notify_one();  // no waiter now: stored as the permit
    EXPECT_TRUE(co_await with_timeout(10s, n.notified()));
  }(n));
}

TEST(AsyncNotifier, NoLostWakeUpsUnderConcurrency) {
  // A queue guarded by a plain mutex, with the notifier as its wake-up: the consumer
  // must see every item even though pushes race with its waits.
  constexpr int kProducers = 4;
  constexpr int kItems = 5000;
  Runtime rt({.worker_threads = 4});
  std::mutex m;
  std::deque<int> q;
  Notifier n;
  // A named coroutine taking references: a capturing lambda temporary would die first.
  auto producer = [](std::mutex& m, std::deque<int>& q, Notifier& n, Sender<int> done) -> asio::awaitable<void> {
    for (int i = 0; i < kItems; ++i) {
      {
        std::lock_guard lock(m);
        q.push_back(i);
      }
      n.notify_one();
      if (i % 128 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    done.send(1);
  };
  auto [done_tx, done_rx] = make_channel<int>();
  for (int p = 0; p < kProducers; ++p) rt.spawn(producer(m, q, n, done_tx));
  done_tx.close();
  int got = rt.block_on([&]() -> asio::awaitable<int> {
    int count = 0;
    while (count < kProducers * kItems) {
      bool took = false;
      {
        std::lock_guard lock(m);
        while (!q.empty()) {
          q.pop_front();
          ++count;
          took = true;
        }
      }
      if (!took) co_await n.notified();
    }
    co_return count;
  }());
  EXPECT_EQ(got, kProducers * kItems);
  // The producers may still be inside notify_one(): let them finish before n goes.
  rt.block_on([](Receiver<int>& rx) -> asio::awaitable<void> {
    while (true) {
      auto v = co_await rx.recv();
      if (!v) break;
    }
  }(done_rx));
}

}  // namespace
}  // namespace qv::async
