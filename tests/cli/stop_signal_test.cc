#include "cli/stop_signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <set>
#include <string>
#include <thread>

#include "async/runtime.h"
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

TEST(StopSignal, RequestFromAnotherThreadWakesEveryWaiter) {
  async::Runtime rt;
  StopSignal stop = create_stop_signal();
  StopSignal copy = stop;
  std::thread requester([copy] {
    std::this_thread::yield();
    request_stop(copy);
  });
  rt.block_on([](StopSignal s) -> async::Task<void> {
    co_await (wait_for_stop_request(s) && wait_for_stop_request(s) && wait_for_stop_request(s));
  }(stop));
  requester.join();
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
