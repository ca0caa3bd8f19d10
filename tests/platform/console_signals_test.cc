#include "platform/console_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

namespace qv::platform {
namespace {

TEST(ConsoleSignalListeners, LabelsAndSignals) {
  EXPECT_EQ(console_event_label(ConsoleEvent::CtrlC), "Ctrl+C");
  EXPECT_EQ(console_event_label(ConsoleEvent::ConsoleClose), "console close");
  EXPECT_EQ(console_event_label(ConsoleEvent::SystemShutdown), "system shutdown");
  EXPECT_EQ(console_event_signal(ConsoleEvent::CtrlC), SIGINT);
  EXPECT_EQ(console_event_signal(ConsoleEvent::ConsoleClose), SIGHUP);
  EXPECT_EQ(console_event_signal(ConsoleEvent::SystemShutdown), SIGTERM);
}

TEST(ConsoleSignalListeners, SeveralEventsOfOneKindCountOnce) {
  std::atomic<int> wakes{0};
  auto listeners = ConsoleSignalListeners::install([&wakes] { ++wakes; });
  ASSERT_TRUE(listeners.has_value());
  EXPECT_FALSE(listeners->take(ConsoleEvent::CtrlC));
  ::raise(SIGINT);
  ::raise(SIGINT);
  ::raise(SIGINT);
  EXPECT_TRUE(listeners->take(ConsoleEvent::CtrlC));
  EXPECT_FALSE(listeners->take(ConsoleEvent::CtrlC));
  EXPECT_FALSE(listeners->take(ConsoleEvent::ConsoleClose));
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
