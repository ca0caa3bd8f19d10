#include "async/oneshot.h"

#include <gtest/gtest.h>

#include <string>

#include "async/runtime.h"
#include "async/sleep.h"

namespace qv::async {
namespace {

using namespace std::chrono_literals;

TEST(AsyncOneShot, DeliversAcrossThreads) {
  Runtime rt({.worker_threads = 4});
  auto [tx, rx] = make_oneshot<std::string>();
  rt.spawn([](OneShotSender<std::string> tx) -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    EXPECT_TRUE(tx.send("reply"));
  }(std::move(tx)));
  auto v = rt.block_on([](OneShotReceiver<std::string>& rx) -> asio::awaitable<std::optional<std::string>> {
    co_return co_await rx.recv();
  }(rx));
  EXPECT_EQ(v, "reply");
}

TEST(AsyncOneShot, DroppedSenderGivesNullopt) {
  Runtime rt({.worker_threads = 2});
  auto [tx, rx] = make_oneshot<int>();
  rt.spawn([](OneShotSender<int> tx) -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    (void)tx;  // dropped unsent
  }(std::move(tx)));
  auto v = rt.block_on(
      [](OneShotReceiver<int>& rx) -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); }(rx));
  EXPECT_EQ(v, std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

TEST(AsyncOneShot, SendToAGoneReceiverFails) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(AsyncOneShot, ValueSentBeforeTheWait) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  EXPECT_TRUE(tx.send(4));
  EXPECT_FALSE(tx.send(5));  // used up
  EXPECT_EQ(rx.try_recv().value(), 4);
}

TEST(AsyncOneShot, CancelledWaitThenValue) {
  Runtime rt({.worker_threads = 2});
  auto [tx, rx] = make_oneshot<int>();
  rt.block_on([](OneShotSender<int>& tx, OneShotReceiver<int>& rx) -> asio::awaitable<void> {
    EXPECT_FALSE(co_await with_timeout(5ms, rx.recv()));
    EXPECT_TRUE(tx.send(9));
    EXPECT_EQ(co_await rx.recv(), 9);
  }(tx, rx));
}

}  // namespace
}  // namespace qv::async
