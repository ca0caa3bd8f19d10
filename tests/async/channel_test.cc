#include "async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/runtime.h"
#include "async/sleep.h"

namespace qv::async {
namespace {

using namespace std::chrono_literals;

TEST(AsyncChannel, ManyProducersKeepEachProducersOrder) {
  constexpr int kProducers = 8;
  constexpr int kMessages = 10000;
  Runtime rt({.worker_threads = 4});
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  for (int p = 0; p < kProducers; ++p) {
    rt.spawn([](Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
      for (int i = 0; i < kMessages; ++i) {
        EXPECT_TRUE(tx.send({p, i}));
        // Let other producers interleave.
        if (i % 64 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }(tx, p));
  }
  tx.close();  // only the producers' copies keep the channel open now
  auto received = rt.block_on([](Receiver<std::pair<int, int>> rx) -> asio::awaitable<int> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto m = co_await rx.recv()) {
      EXPECT_EQ(m->second, next[m->first]) << "producer " << m->first;
      next[m->first] = m->second + 1;
      ++total;
    }
    co_return total;
  }(std::move(rx)));
  EXPECT_EQ(received, kProducers * kMessages);
}

TEST(AsyncChannel, TryRecvAndClosing) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  EXPECT_TRUE(tx.send("a"));
  Sender<std::string> copy = tx;
  tx.close();
  EXPECT_FALSE(tx.send("dropped"));  // a closed sender sends nothing
  EXPECT_TRUE(copy.send("b"));
  EXPECT_EQ(rx.try_recv().value(), "a");
  copy = Sender<std::string>();           // the last sender goes
  EXPECT_EQ(rx.try_recv().value(), "b");  // queued values survive the close
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

TEST(AsyncChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  EXPECT_TRUE(tx.send(value));
  EXPECT_FALSE(tx.is_closed());
  rx = Receiver<std::shared_ptr<int>>();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(value.use_count(), 1);  // the queued copy was dropped with the receiver
  EXPECT_FALSE(tx.send(value));
}

TEST(AsyncChannel, ValueHoldingASenderCanBeDropped) {
  // A queued value that owns a Sender of its own channel must not deadlock the close.
  struct Msg {
    Sender<Msg> keep;
  };
  auto [tx, rx] = make_channel<Msg>();
  EXPECT_TRUE(tx.send(Msg{tx}));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
}

TEST(AsyncChannel, CancelledRecvLosesNoValue) {
  Runtime rt({.worker_threads = 4});
  auto [tx, rx] = make_channel<int>();
  rt.block_on([](Sender<int>& tx, Receiver<int>& rx) -> asio::awaitable<void> {
    auto got = co_await with_timeout(5ms, rx.recv());
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(tx.send(7));
    auto v = co_await rx.recv();
    EXPECT_EQ(v, 7);
  }(tx, rx));
}

TEST(AsyncChannel, CancellationSignalCompletesWithAborted) {
  asio::io_context ctx;
  auto [tx, rx] = make_channel<int>();
  asio::cancellation_signal cancel;
  boost::system::error_code result;
  bool done = false;
  rx.recv(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(ctx, [&](boost::system::error_code ec, std::optional<int> v) {
        result = ec;
        done = true;
        EXPECT_FALSE(v.has_value());
      })));
  ctx.poll();
  EXPECT_FALSE(done);
  cancel.emit(asio::cancellation_type::terminal);
  ctx.run();
  ASSERT_TRUE(done);
  EXPECT_EQ(result, asio::error::operation_aborted);
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(rx.try_recv().value(), 3);
}

TEST(AsyncChannel, LastSenderWakesAParkedReceiver) {
  Runtime rt({.worker_threads = 2});
  auto [tx, rx] = make_channel<int>();
  auto waiter = [](Receiver<int>& rx) -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); };
  rt.spawn([](Sender<int> tx) -> asio::awaitable<void> {
    co_await sleep_for(2ms);
    tx.close();
  }(std::move(tx)));
  EXPECT_EQ(rt.block_on(waiter(rx)), std::nullopt);
}

// ready() waits for a value without taking it, so racing it against another
// wait (which cancels the loser) never loses a value.
TEST(AsyncChannel, ReadyTakesNothing) {
  asio::io_context ctx;
  auto [tx, rx] = make_channel<int>();
  int woke = 0;
  auto count = asio::bind_executor(ctx, [&woke](boost::system::error_code ec) {
    EXPECT_FALSE(ec);
    ++woke;
  });
  rx.ready(count);
  ctx.poll();
  EXPECT_EQ(woke, 0);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  ctx.restart();
  ctx.run();
  EXPECT_EQ(woke, 1);
  rx.ready(count);  // a value waits: at once
  ctx.restart();
  ctx.run();
  EXPECT_EQ(woke, 2);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);

  // A cancelled ready leaves the next value for recv.
  asio::cancellation_signal cancel;
  boost::system::error_code cancelled;
  rx.ready(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(ctx, [&cancelled](boost::system::error_code ec) { cancelled = ec; })));
  cancel.emit(asio::cancellation_type::terminal);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(cancelled, asio::error::operation_aborted);
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(rx.try_recv().value(), 3);

  // The end of the channel wakes it too.
  rx.ready(count);
  tx.close();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(woke, 3);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

}  // namespace
}  // namespace qv::async
