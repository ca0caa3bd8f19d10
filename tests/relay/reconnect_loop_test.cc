#include "relay/reconnect_loop.h"

#include <gtest/gtest.h>

#include <deque>

#include "async/notifier.h"
#include "async/runtime.h"
#include "async/sleep.h"
#include "core/log_capture.h"

namespace qv::relay {
namespace {

using Outcome = std::expected<void, RelayLinkError>;
using std::chrono::seconds;

Outcome failed() { return std::unexpected(RelayLinkError{kConnectFailed, "tcp connect: Connection refused"}); }
Outcome clean() { return {}; }

// Sessions play a script of outcomes; back-off waits are recorded and end at
// once. When the script runs out, a stop is requested.
struct Script {
  explicit Script(std::deque<Outcome> outcomes) : outcomes(std::move(outcomes)) {}

  ReconnectLoop loop() {
    return ReconnectLoop{
        .run_session = [this]() -> async::Task<Outcome> {
          ++sessions;
          if (outcomes.empty()) {
            stop_requested = true;
            stop.notify_all();
            co_await async::sleep_for(std::chrono::hours(1));
          }
          Outcome next = std::move(outcomes.front());
          outcomes.pop_front();
          co_return next;
        },
        .wait_for_console_signal = [this]() -> async::Task<std::string_view> {
          while (!console) co_await console_event.notified_since(console_event.generation());
          co_return "system shutdown";
        },
        .wait_for_stop_request = [this]() -> async::Task<void> {
          while (!stop_requested) co_await stop.notified_since(stop.generation());
        },
        .back_off = [this](seconds wait) -> async::Task<void> {
          waits.push_back(wait);
          co_return;
        },
    };
  }

  std::deque<Outcome> outcomes;
  int sessions = 0;
  std::vector<seconds> waits;
  bool console = false;
  async::Notifier console_event;
  bool stop_requested = false;
  async::Notifier stop;
};

std::vector<std::string> with(const std::vector<std::string>& lines, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(ReconnectLoop, FailuresDoubleTheWaitUpToThirtySecondsAndACleanEndResetsIt) {
  core::log::LogCapture capture;
  Script script({failed(), failed(), failed(), failed(), failed(), failed(), failed(), clean(), failed(), clean(),
                 clean()});
  async::Runtime runtime;
  const auto loop = script.loop();
  runtime.block_on(run_reconnect_loop(loop));
  EXPECT_EQ(script.waits, (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                                seconds(30), seconds(30), seconds(1), seconds(2), seconds(1),
                                                seconds(1)}));
  const auto errors = with(capture.lines(), "relay connection error");
  ASSERT_EQ(errors.size(), 8u);
  const std::vector<std::string> retry = {"1", "2", "4", "8", "16", "30", "30", "2"};
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_NE(errors[i].find("ERROR quillvane::relay: relay connection error error=\"relay connect failed\" retry_in_s=" +
                             retry[i] + " "),
              std::string::npos)
        << errors[i];
  }
  EXPECT_EQ(with(capture.lines(), "INFO quillvane::relay: relay connection closed; reconnecting").size(), 3u);
  EXPECT_EQ(with(capture.lines(), "INFO quillvane::relay: stop requested (quillvane stop); shutting down").size(), 1u);
}

TEST(ReconnectLoop, AConsoleEventDuringASessionIsLoggedWithItsLabel) {
  core::log::LogCapture capture;
  Script script({});
  script.console = true;
  script.stop_requested = false;
  async::Runtime runtime;
  auto loop = script.loop();
  loop.run_session = []() -> async::Task<Outcome> {
    co_await async::sleep_for(std::chrono::hours(1));
    co_return clean();
  };
  runtime.block_on(run_reconnect_loop(loop));
  EXPECT_TRUE(capture.contains("INFO quillvane::relay: system shutdown received; shutting down"));
}

TEST(ReconnectLoop, AConsoleEventDuringTheBackOffEndsWithoutALine) {
  core::log::LogCapture capture;
  Script script({failed()});
  async::Runtime runtime;
  auto loop = script.loop();
  loop.back_off = [&script](seconds) -> async::Task<void> {
    // The console wait may already be parked: it is woken.
    script.console = true;
    script.console_event.notify_all();
    co_await async::sleep_for(std::chrono::hours(1));
  };
  runtime.block_on(run_reconnect_loop(loop));
  EXPECT_FALSE(capture.contains("received; shutting down"));
  EXPECT_FALSE(capture.contains("stop requested"));
  EXPECT_EQ(script.sessions, 1);
}

TEST(ReconnectLoop, AStopRequestedBeforeTheWaitIsNotLost) {
  core::log::LogCapture capture;
  Script script({clean()});
  script.stop_requested = true;
  async::Runtime runtime;
  runtime.block_on(run_reconnect_loop(script.loop()));
  EXPECT_TRUE(capture.contains("stop requested (quillvane stop); shutting down"));
}

}  // namespace
}  // namespace qv::relay
