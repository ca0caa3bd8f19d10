// capture_output: a short tool run to its end and awaited, holding no thread
// while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "async/blocking.h"
#include "async/runtime.h"
#include "proc/capture.h"
#include "support/temp_dir.h"

namespace qv::proc {
namespace {

using namespace std::chrono_literals;

Command sh_script(std::string script) { return Command{.argv = {"/bin/sh", "-c", std::move(script)}}; }

class CaptureOutput : public ::testing::Test {
 protected:
  std::expected<CaptureResult, Error> run(Command cmd, std::string input = {},
                                          std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return rt.block_on(capture_output(std::move(cmd), std::move(input), timeout));
  }

  // One event-loop thread, and a blocking pool of one.
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
};

TEST_F(CaptureOutput, FeedsStdinCollectsStdoutAndDiscardsStderr) {
  auto r = run(sh_script("cat; echo oops >&2; exit 4"), "hello\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->status.code, 4);
  auto none = run(sh_script("cat; echo done"));
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(none->out, "done\n");  // no input: end of file at once
}

// Either side filling its pipe before the other reads: a capture that wrote
// all the input before reading, or read all before writing, would hang.
TEST_F(CaptureOutput, ManyMegabytesEachWayDoNotDeadlock) {
  const std::string input(3 << 20, 'i');
  for (const char* script : {"head -c 4000000 /dev/zero | tr '\\0' o; wc -c", "wc -c; head -c 4000000 /dev/zero | tr '\\0' o"}) {
    SCOPED_TRACE(script);
    auto r = run(sh_script(script), input);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->status.success()) << r->status.to_string();
    EXPECT_EQ(r->out.size(), 4000000u + std::to_string(3 << 20).size() + 1);
  }
}

TEST_F(CaptureOutput, AChildThatIgnoresItsInputOrIsMissing) {
  auto ignored = run(sh_script("exit 0"), std::string(1 << 20, 'x'));
  ASSERT_TRUE(ignored.has_value()) << ignored.error().message();
  EXPECT_TRUE(ignored->status.success());
  auto missing = run(Command{.argv = {"qv-no-such-program-here"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
}

// The timeout ends the child and what it started in its group.
TEST_F(CaptureOutput, TimeoutKillsTheChildsGroup) {
  test_support::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto r = run(sh_script("sleep 100 & echo $! > '" + pid_file.string() + "'; wait"), {}, 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::timed_out);
  pid_t started = 0;
  std::ifstream(pid_file) >> started;
  ASSERT_GT(started, 0);
  // Killed: gone, or a zombie until its new parent reaps it.
  std::string state;
  for (int look = 0; look < 3000; ++look) {
    std::ifstream stat("/proc/" + std::to_string(started) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) break;
    state = line.substr(line.rfind(')') + 2, 1);
    if (state == "Z") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(state.empty() || state == "Z") << state;
}

// Sixteen children running at once, on a runtime of one event-loop thread
// and a pool of one: another task and a blocking job still complete.
TEST_F(CaptureOutput, ChildrenRunningHoldNoThread) {
  test_support::TempDir dir;
  const std::string started = (dir.path() / "started").string();
  const std::string release = (dir.path() / "release").string();
  constexpr int kChildren = 16;
  // Shared with the tasks, which may outlive a failed test.
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kChildren; ++i) {
    rt.spawn([](std::string started, std::string release, std::shared_ptr<std::atomic<int>> done) -> async::Task<void> {
      auto running = capture_output(sh_script("echo >> '" + started + "'; until [ -e '" + release +
                                          "' ]; do sleep 0.02; done; echo ok"));
      auto r = co_await std::move(running);
      if (r && r->out == "ok\n") ++*done;
    }(started, release, done));
  }
  auto count_started = [&] {
    std::ifstream in(started);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };
  for (int look = 0; look < 3000 && count_started() < kChildren; ++look) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(count_started(), kChildren);

  auto answered = std::make_shared<std::promise<int>>();
  auto answer = answered->get_future();
  rt.spawn([](std::shared_ptr<std::promise<int>> answered) -> async::Task<void> {
    async::Share other{"another device"};
    auto job = async::run_blocking(std::move(other), [] { return 7; });
    const int got = co_await std::move(job);
    answered->set_value(got);
  }(answered));
  const bool in_time = answer.wait_for(60s) == std::future_status::ready;
  std::ofstream(release) << "";
  ASSERT_TRUE(in_time) << "a running child held the event loop or the pool";
  EXPECT_EQ(answer.get(), 7);
  for (int look = 0; look < 3000 && *done < kChildren; ++look) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*done, kChildren);
}

}  // namespace
}  // namespace qv::proc
