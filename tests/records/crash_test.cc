// Kills a persisting child with SIGKILL at random points and checks that every
// load afterwards gives a prefix of the history holding every event whose
// persist had returned, and that the next persist makes the log whole again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <random>

#include "core/log_capture.h"
#include "crash_events.h"
#include "records/record_load.h"
#include "test_util.h"

namespace qv::records {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn_child(const std::string& dir, unsigned seed) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    const std::string exe = std::string(QV_BINARY_DIR) + "/tests/records/records_persist_child";
    const std::string seed_text = std::to_string(seed);
    ::execl(exe.c_str(), exe.c_str(), dir.c_str(), seed_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads report lines until `wanted` have arrived (or the pipe ends); returns the last count.
size_t read_reports(int fd, size_t wanted, std::string& pending) {
  size_t last = 0, seen = 0;
  char buf[4096];
  while (wanted == 0 || seen < wanted) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      last = std::stoul(pending.substr(0, lf));
      pending.erase(0, lf + 1);
      ++seen;
    }
  }
  return last;
}

// Five groups of ten kills, 50 in all; each group has its own folder and seed.
class CrashRecovery : public ::testing::TestWithParam<unsigned> {};

TEST_P(CrashRecovery, KilledPersistsLoseNoReportedEvent) {
  // A killed process leaves its writes in the page cache, so memory-backed
  // storage shows the same states without waiting on the device.
  test::TempDir tmp("/dev/shm");
  const std::string dir = (tmp.path() / "sessions").string();
  std::mt19937 rng(GetParam());
  size_t reported_total = 0;
  int recoveries = 0;  // loads that had to repair something
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Child child = spawn_child(dir, rng());
    ASSERT_GT(child.pid, 0);
    std::string pending;
    size_t reported = read_reports(child.out, 1 + rng() % 25, pending);
    ::usleep(rng() % 3000);
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    // Reports written before the kill still count.
    reported = std::max(reported, read_reports(child.out, 0, pending));
    ::close(child.out);
    reported_total = std::max(reported_total, reported);

    std::vector<json::Json> events;
    {
      core::log::LogCapture recovery("warn");
      auto store = load_session_records(dir);
      auto record = store->get_session_record("crash");
      ASSERT_TRUE(record);
      events = record->events;
      ASSERT_GE(events.size(), reported_total);
      for (size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i], test::crash_event(i)) << i;

      for (int k = 0; k < 5; ++k) events.push_back(test::crash_event(events.size()));
      if (!recovery.lines().empty()) ++recoveries;
      store->persist_session_record_blocking(test::crash_session(events.size()), events, std::nullopt);
    }
    core::log::LogCapture logs;
    auto reloaded = load_session_records(dir)->get_session_record("crash");
    ASSERT_TRUE(reloaded);
    ASSERT_EQ(reloaded->events, events);
    ASSERT_TRUE(logs.lines().empty()) << logs.lines().front();
    reported_total = events.size();
  }
  RecordProperty("loads_with_recovery", recoveries);
  std::cout << "loads that repaired a log: " << recoveries << " of 10\n";
}

INSTANTIATE_TEST_SUITE_P(Groups, CrashRecovery, ::testing::Values(11u, 22u, 33u, 44u, 55u));

}  // namespace
}  // namespace qv::records
