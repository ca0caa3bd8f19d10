#include "service/process_tools.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/time.h"
#include "proc/spawn.h"
#include "service/service_env.h"
#include "support/temp_dir.h"

namespace qv::service {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A started child, killed and reaped at the end of the test.
struct Started {
  pid_t pid = -1;
  explicit Started(proc::Command cmd) {
    cmd.in = cmd.out = cmd.err = proc::Stdio::null;
    auto spawned = proc::spawn_process(cmd);
    if (spawned) pid = spawned->pid;
  }
  ~Started() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      proc::wait_blocking(pid);
    }
  }
};

TEST(ProcessTools, AliveMeansExistingAndNotAZombie) {
  EXPECT_TRUE(is_process_alive(::getpid()));
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_FALSE(is_process_alive(-1));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Not reaped yet: a zombie, which holds its pid but runs nothing.
  EXPECT_TRUE(eventually([&] {
    auto stat = core::read_file("/proc/" + std::to_string(child) + "/stat");
    return stat && stat->find(") Z ") != std::string::npos;
  }));
  EXPECT_FALSE(is_process_alive(child));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(is_process_alive(child));
}

TEST(ProcessTools, KillProcessTreeReachesDescendantsInTheirOwnSessions) {
  test_support::TempDir dir;
  auto pid_file = dir.path() / "grandchild.pid";
  // The grandchild leads a session of its own, as agents lead their groups.
  Started child(proc::Command{.argv = {"/bin/sh", "-c",
                                       "setsid /bin/sh -c 'echo $$ > \"$0\"; while :; do sleep 1; done' \"$0\" & "
                                       "while :; do sleep 1; done",
                                       pid_file.string()}});
  ASSERT_GT(child.pid, 0);
  pid_t grandchild = -1;
  ASSERT_TRUE(eventually([&] {
    auto text = core::read_file(pid_file);
    if (!text || text->empty() || text->back() != '\n') return false;
    grandchild = std::stoi(*text);
    return true;
  }));
  ASSERT_TRUE(is_process_alive(grandchild));

  EXPECT_TRUE(kill_process_tree(child.pid));
  proc::wait_blocking(child.pid);
  child.pid = -1;
  EXPECT_TRUE(eventually([&] { return !is_process_alive(grandchild); }));
  EXPECT_FALSE(kill_process_tree(child.pid));
}

TEST(ProcessTools, RecordedDaemonIsThisUsersRunStartedBeforeItsRecord) {
  test_support::TempDir dir;
  // `sh run`: a process whose first argument is "run", like `quillvane run`.
  std::ofstream(dir.path() / "run") << "while :; do sleep 1; done\n";
  Started daemon(proc::Command{.argv = {"/bin/sh", "run"}, .cwd = dir.path().string()});
  ASSERT_GT(daemon.pid, 0);

  auto now = std::chrono::system_clock::now();
  auto started = process_start_time(daemon.pid);
  ASSERT_TRUE(started);
  EXPECT_LE(*started, now);
  EXPECT_GE(*started, now - 10min);

  auto at = [](std::chrono::system_clock::time_point t) { return core::format_rfc3339(core::SysTime(t)); };
  EXPECT_TRUE(is_recorded_daemon(daemon.pid, at(now)));
  // Within the second of slack: published just before the process showed up.
  EXPECT_TRUE(is_recorded_daemon(daemon.pid, at(*started - 500ms)));
  // Started after the record: the pid was reused by another process.
  EXPECT_FALSE(is_recorded_daemon(daemon.pid, at(*started - 2s)));
  EXPECT_FALSE(is_recorded_daemon(daemon.pid, at(now - 1h)));
  EXPECT_FALSE(is_recorded_daemon(daemon.pid, "not a time"));
  // Not a `run`: this test program.
  EXPECT_FALSE(is_recorded_daemon(::getpid(), at(now)));
  EXPECT_FALSE(is_recorded_daemon(0, at(now)));
}

}  // namespace
}  // namespace qv::service
