// A short tool run to its end, both ways: blocking (run_capture), and
// awaited without holding a thread (capture_output).
#include "proc/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include "async/blocking.h"
#include "async/runtime.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qv::proc {
namespace {

using namespace std::chrono_literals;
using Captured = std::expected<CaptureResult, Error>;

Command shell(std::string script) { return Command{.argv = {"/bin/sh", "-c", std::move(script)}}; }

// One event-loop thread, and a blocking pool of one.
async::Runtime& runtime() {
  static async::Runtime tests_runtime({.worker_threads = 1, .blocking_threads = 1});
  return tests_runtime;
}

struct Way {
  const char* name;
  std::function<Captured(Command, std::string, std::optional<std::chrono::milliseconds>)> run;
  bool keeps_stderr;

  friend void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }
};

const Way kBlocking{"blocking",
                    [](Command cmd, std::string input, std::optional<std::chrono::milliseconds> timeout) {
                      return run_capture(std::move(cmd), input, timeout);
                    },
                    true};
const Way kAwaited{"awaited",
                   [](Command cmd, std::string input, std::optional<std::chrono::milliseconds> timeout) {
                     return runtime().block_on(capture_output(std::move(cmd), std::move(input), timeout));
                   },
                   false};

class ProcCapture : public ::testing::TestWithParam<Way> {
 protected:
  Captured run(Command cmd, std::string input = {}, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return GetParam().run(std::move(cmd), std::move(input), timeout);
  }
};

TEST_P(ProcCapture, FeedsStdinAndCollectsStdout) {
  auto r = run(shell("cat; echo oops >&2; exit 4"), "hello\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_EQ(r->err, GetParam().keeps_stderr ? "oops\n" : "");
  EXPECT_EQ(r->status.code, 4);
  EXPECT_FALSE(r->status.success());
  auto none = run(shell("cat; echo done"));
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(none->out, "done\n");  // no input: end of file at once
}

// Either side filling its pipe before the other reads: a capture that wrote
// all the input before reading, or read all before writing, would hang.
TEST_P(ProcCapture, ManyMegabytesEachWayDoNotDeadlock) {
  const std::string input(3 << 20, 'i');
  for (const char* script : {"head -c 4000000 /dev/zero | tr '\\0' o; wc -c",
                             "wc -c; head -c 4000000 /dev/zero | tr '\\0' o"}) {
    SCOPED_TRACE(script);
    auto r = run(shell(script), input);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->status.success()) << r->status.to_string();
    EXPECT_EQ(r->out.size(), 4000000u + std::to_string(3 << 20).size() + 1);
  }
}

TEST_P(ProcCapture, WorkingFolderAndEnvironment) {
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  Command cmd = shell("pwd; echo \"$QV_CAPTURE_TEST\"");
  cmd.cwd = dir.string();
  cmd.env = Environment::current();
  cmd.env->set("QV_CAPTURE_TEST", "value with spaces");
  auto r = run(cmd);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, dir.string() + "\nvalue with spaces\n");
}

// The timeout ends the child and what it started in its group.
TEST_P(ProcCapture, TimeoutKillsTheChildsGroup) {
  test_support::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto r = run(shell("sleep 100 & echo $! > '" + pid_file.string() + "'; wait"), {}, 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::timed_out);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos);
  pid_t started = 0;
  std::ifstream(pid_file) >> started;
  ASSERT_GT(started, 0);
  // Killed: gone, or a zombie until its new parent reaps it.
  std::string state;
  EXPECT_TRUE(test_support::wait_until([&] {
    std::ifstream stat("/proc/" + std::to_string(started) + "/stat");
    std::string line;
    state = std::getline(stat, line) ? line.substr(line.rfind(')') + 2, 1) : "";
    return state.empty() || state == "Z";
  })) << state;
}

TEST_P(ProcCapture, MissingProgramIsNotFound) {
  auto r = run(Command{.argv = {"qv-no-such-program-here", "--version"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(r.error().message(), "program not found: qv-no-such-program-here");
}

TEST_P(ProcCapture, AWorkingFolderThatCannotBeEnteredIsReported) {
  Command cmd = shell("true");
  cmd.cwd = "/qv-no-such-folder-here";
  auto r = run(cmd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::bad_directory);
  EXPECT_EQ(r.error().message(), "cannot enter working folder /qv-no-such-folder-here: No such file or directory");
}

TEST_P(ProcCapture, ChildThatIgnoresItsInput) {
  // The child exits without reading: the write fails with EPIPE, which is not an error.
  auto r = run(shell("exit 0"), std::string(1 << 20, 'x'));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->status.success());
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcCapture, ::testing::Values(kBlocking, kAwaited),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcCaptureBlocking, StderrIsReadWhileStdoutIsFull) {
  // The child writes stderr while its stdout is still full: a sequential
  // reader would hang.
  std::string input(3 << 20, 'i');
  auto r = run_capture(shell("wc -c >&2; head -c 4000000 /dev/zero | tr '\\0' o; "
                             "head -c 4000000 /dev/zero | tr '\\0' e >&2; "
                             "head -c 100 /dev/zero | tr '\\0' o"),
                       input);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->status.success()) << r->status.to_string();
  EXPECT_EQ(r->out.size(), 4000100u);
  EXPECT_EQ(r->out.find_first_not_of('o'), std::string::npos);
  ASSERT_GT(r->err.size(), 4000000u);
  EXPECT_EQ(std::stol(r->err), 3 << 20);
}

// Sixteen children running at once, awaited on a runtime of one event-loop
// thread and a pool of one: another device's blocking job still completes,
// and so do the children once let go.
TEST(ProcCaptureAwaited, ChildrenRunningHoldNoThread) {
  test_support::TempDir dir;
  const std::string started = (dir.path() / "started").string();
  const std::string release = (dir.path() / "release").string();
  constexpr int kChildren = 16;
  // Shared with the tasks, which may outlive a failed test.
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kChildren; ++i) {
    runtime().spawn([](std::string started, std::string release,
                       std::shared_ptr<std::atomic<int>> done) -> async::Task<void> {
      auto running =
          capture_output(shell("echo >> '" + started + "'; until [ -e '" + release + "' ]; do sleep 0.02; done; echo ok"));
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
  ASSERT_TRUE(test_support::wait_until([&] { return count_started() == kChildren; })) << count_started();

  auto answered = std::make_shared<std::promise<int>>();
  auto answer = answered->get_future();
  runtime().spawn([](std::shared_ptr<std::promise<int>> answered) -> async::Task<void> {
    async::Share other{"another device"};
    auto job = async::run_blocking(std::move(other), [] { return 7; });
    const int got = co_await std::move(job);
    answered->set_value(got);
  }(answered));
  const bool in_time = answer.wait_for(60s) == std::future_status::ready;
  std::ofstream(release) << "";
  ASSERT_TRUE(in_time) << "a running child held the event loop or the pool";
  EXPECT_EQ(answer.get(), 7);
  EXPECT_TRUE(test_support::wait_until([&] { return *done == kChildren; })) << *done;
}

}  // namespace
}  // namespace qv::proc
