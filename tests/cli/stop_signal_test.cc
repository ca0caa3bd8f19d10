#include "cli/stop_signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "async/runtime.h"
#include "async/sleep.h"
#include "cli/console_signals.h"

namespace qv::cli {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

async::Task<void> done_now() { co_return; }

TEST(StopSignal, RequestBeforeWaitCompletesAtOnce) {
  async::Runtime rt;
  StopSignal stop = create_stop_signal();
  EXPECT_FALSE(stop.requested());
  request_stop(stop);
  request_stop(stop);  // harmless
  EXPECT_TRUE(stop.requested());
  rt.block_on(wait_for_stop_request(stop));
  rt.block_on(wait_for_stop_request(stop));
}

// Counts its start, then parks until a stop is requested: on one strand,
// nothing else runs between the count and the park.
async::Task<void> wait_and_count(StopSignal stop, std::atomic<int>& started, std::atomic<int>& woken) {
  ++started;
  co_await wait_for_stop_request(stop);
  if (stop.requested()) ++woken;
}

// On the waiters' strand: once all three have started they are parked, and
// only then is the stop requested, from another thread.
async::Task<void> request_once_parked(StopSignal stop, std::atomic<int>& started, std::thread& requester) {
  while (started.load() < 3) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  requester = std::thread([stop] { request_stop(stop); });
}

// The deadline only turns a waiter that is never woken into a failure.
TEST(StopSignal, RequestFromAnotherThreadWakesEveryParkedWaiter) {
  async::Runtime rt;
  StopSignal stop = create_stop_signal();
  std::atomic<int> started{0}, woken{0};
  std::thread requester;
  const bool finished = rt.block_on(async::with_timeout(
      std::chrono::seconds(30),
      [](StopSignal s, std::atomic<int>& started, std::atomic<int>& woken, std::thread& t) -> async::Task<void> {
        co_await (wait_and_count(s, started, woken) && wait_and_count(s, started, woken) &&
                  wait_and_count(s, started, woken) && request_once_parked(s, started, t));
      }(stop, started, woken, requester)));
  if (requester.joinable()) requester.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(woken.load(), 3);
}

TEST(StopSignal, ADroppedWaitLeavesTheSignalUsable) {
  async::Runtime rt;
  StopSignal stop = create_stop_signal();
  auto first = rt.block_on([](StopSignal s) -> async::Task<std::size_t> {
    auto r = co_await (done_now() || wait_for_stop_request(s));
    co_return r.index();
  }(stop));
  EXPECT_EQ(first, 0u);
  request_stop(stop);
  rt.block_on(wait_for_stop_request(stop));
}

TEST(ConsoleSignals, EventsAreLatchedAndEachKindReportedOnce) {
  async::Runtime rt;
  auto signals = install_console_signal_listeners();
  ASSERT_TRUE(signals.has_value()) << signals.error().message();

  // Raised before anybody waits: both stay latched, Ctrl+C counts once.
  ::raise(SIGINT);
  ::raise(SIGINT);
  ::raise(SIGHUP);
  std::set<std::string> seen;
  seen.insert(std::string(rt.block_on(wait_for_console_signal(*signals))));
  seen.insert(std::string(rt.block_on(wait_for_console_signal(*signals))));
  EXPECT_EQ(seen, (std::set<std::string>{"Ctrl+C", "console close"}));

  // Nothing is pending now, so a stop request wins the race.
  StopSignal stop = create_stop_signal();
  request_stop(stop);
  auto winner = rt.block_on([](ConsoleSignals& s, StopSignal st) -> async::Task<std::size_t> {
    auto r = co_await (wait_for_console_signal(s) || wait_for_stop_request(st));
    co_return r.index();
  }(*signals, stop));
  EXPECT_EQ(winner, 1u);

  // An event while a wait is parked completes it.
  std::thread raiser([] { ::raise(SIGTERM); });
  EXPECT_EQ(rt.block_on(wait_for_console_signal(*signals)), "system shutdown");
  raiser.join();
}

}  // namespace
}  // namespace qv::cli
