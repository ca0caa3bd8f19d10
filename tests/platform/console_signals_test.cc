#include "platform/console_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <utility>

namespace qv::platform {
namespace {

// Each signal latches its own kind only, and several of one kind count once.
TEST(ConsoleSignalListeners, EachSignalLatchesItsKindOnce) {
  std::atomic<int> wakes{0};
  auto listeners = ConsoleSignalListeners::install([&wakes] { ++wakes; });
  ASSERT_TRUE(listeners.has_value());
  const std::pair<int, ConsoleEvent> signals[] = {
      {SIGINT, ConsoleEvent::CtrlC}, {SIGHUP, ConsoleEvent::ConsoleClose}, {SIGTERM, ConsoleEvent::SystemShutdown}};
  for (const auto& [sig, event] : signals) {
    SCOPED_TRACE(sig);
    for (ConsoleEvent other : kConsoleEvents) EXPECT_FALSE(listeners->take(other));
    ::raise(sig);
    ::raise(sig);
    for (ConsoleEvent other : kConsoleEvents) EXPECT_EQ(listeners->take(other), other == event);
  }
  // Two kinds at once are both kept.
  ::raise(SIGHUP);
  ::raise(SIGTERM);
  EXPECT_TRUE(listeners->take(ConsoleEvent::SystemShutdown));
  EXPECT_TRUE(listeners->take(ConsoleEvent::ConsoleClose));
  EXPECT_FALSE(listeners->take(ConsoleEvent::SystemShutdown));
}

TEST(ConsoleSignalListeners, EachSetLatchesOnlyWhatCameAfterIt) {
  auto first = ConsoleSignalListeners::install({});
  ASSERT_TRUE(first.has_value());
  ::raise(SIGTERM);
  auto second = ConsoleSignalListeners::install({});
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(first->take(ConsoleEvent::SystemShutdown));
  EXPECT_FALSE(second->take(ConsoleEvent::SystemShutdown));
  ::raise(SIGTERM);
  EXPECT_TRUE(first->take(ConsoleEvent::SystemShutdown));
  EXPECT_TRUE(second->take(ConsoleEvent::SystemShutdown));
}

}  // namespace
}  // namespace qv::platform
