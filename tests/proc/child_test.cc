#include "proc/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "async/runtime.h"
#include "async/sleep.h"
#include "support/scoped_env.h"

namespace qv::proc {
namespace {

using namespace std::chrono_literals;
using async::Runtime;
namespace asio = boost::asio;

Command sh(std::string script) { return Command{.argv = {"/bin/sh", "-c", std::move(script)}}; }

// True once pid has ended: gone, or a zombie nobody has reaped yet.
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// Waits (bounded) for a reaped process to be gone altogether.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Waits (bounded) for a killed process to be gone; SIGKILL delivery is asynchronous.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

struct ExitCase {
  std::string script;
  int code;
  int signal;
  std::string text;
};

TEST(ProcChild, ExitStatuses) {
  Runtime rt({.worker_threads = 2});
  const ExitCase cases[] = {
      {"exit 0", 0, 0, "exit code 0"},
      {"exit 3", 3, 0, "exit code 3"},
      {"kill -TERM $$", -1, SIGTERM, "killed by signal 15"},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn(rt.executor(), sh(c.script));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto st = rt.block_on(child->wait());
    EXPECT_EQ(st.code, c.code) << c.script;
    EXPECT_EQ(st.signal, c.signal) << c.script;
    EXPECT_EQ(st.to_string().rfind(c.text, 0), 0u) << st.to_string();
    EXPECT_EQ(child->try_wait()->code, c.code);  // the status stays available
  }
}

TEST(ProcChild, EnvironmentIsReplacedOrExtended) {
  Runtime rt({.worker_threads = 2});
  auto run = [&](Command cmd) {
    auto child = Child::spawn(rt.executor(), cmd);
    EXPECT_TRUE(child.has_value());
    return rt.block_on(child->stdout_pipe()->read_all());
  };
  Command replaced = sh("echo \"$QV_ONLY|${HOME-unset}\"");
  replaced.env.emplace();
  replaced.env->set("QV_ONLY", "yes");
  EXPECT_EQ(run(replaced), "yes|unset\n");

  test_support::ScopedEnv parent_var("QV_PARENT_VAR", "inherited");
  Command extended = sh("echo \"$QV_ONLY|$QV_PARENT_VAR\"");
  extended.env = Environment::current();
  extended.env->set("QV_ONLY", "added");
  EXPECT_EQ(run(extended), "added|inherited\n");
  EXPECT_EQ(run(sh("echo \"$QV_PARENT_VAR\"")), "inherited\n");  // no env: inherited whole
}

TEST(ProcChild, WorkingFolder) {
  Runtime rt({.worker_threads = 2});
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  Command cmd = sh("pwd");
  cmd.cwd = dir.string();
  auto child = Child::spawn(rt.executor(), cmd);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(rt.block_on(child->stdout_pipe()->read_all()), dir.string() + "\n");

  cmd.cwd = (dir / "qv-no-such-folder").string();
  auto bad = Child::spawn(rt.executor(), cmd);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::bad_directory);
  EXPECT_FALSE(bad.error().is_not_found());
}

TEST(ProcChild, SpawnFailuresAreReportedAtSpawn) {
  Runtime rt({.worker_threads = 2});
  auto missing = Child::spawn(rt.executor(), Command{.argv = {"qv-no-such-program-here"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());

  // A path: found only when exec runs in the child, so this goes through the error pipe.
  auto missing_path = Child::spawn(rt.executor(), Command{.argv = {"/nonexistent/qv-agent"}});
  ASSERT_FALSE(missing_path.has_value());
  EXPECT_TRUE(missing_path.error().is_not_found());
  EXPECT_EQ(missing_path.error().message(), "program not found: /nonexistent/qv-agent");

  auto file = std::filesystem::temp_directory_path() / ("qv-not-executable-" + std::to_string(::getpid()));
  std::ofstream(file) << "#!/bin/sh\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto denied = Child::spawn(rt.executor(), Command{.argv = {file.string()}});
  std::filesystem::remove(file);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind(), Error::Kind::permission_denied);
  EXPECT_FALSE(denied.error().is_not_found());

  auto empty = Child::spawn(rt.executor(), Command{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "empty command");
}

TEST(ProcChild, LinesAndChunks) {
  Runtime rt({.worker_threads = 2});
  auto child = Child::spawn(rt.executor(), sh("printf 'a\\nb\\r\\n\\nlast'"));
  ASSERT_TRUE(child.has_value());
  auto lines = rt.block_on([](PipeReader& r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto line = co_await r.read_line()) out.push_back(*line);
    co_return out;
  }(*child->stdout_pipe()));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\r", "", "last"}));
}

// Lines that straddle reads, and lines and chunks taken in turn from one
// buffer, come out as the bytes that were written.
TEST(ProcChild, LinesAndChunksMixedAcrossManyReads) {
  Runtime rt({.worker_threads = 2});
  auto child = Child::spawn(rt.executor(), sh("seq 1 40000"));
  ASSERT_TRUE(child.has_value());
  std::string expected;
  for (int i = 1; i <= 40000; ++i) expected += std::to_string(i) + "\n";
  auto got = rt.block_on([](PipeReader& r) -> asio::awaitable<std::string> {
    std::string out;
    for (int round = 0;; ++round) {
      if (round % 3 == 2) {
        auto chunk = co_await r.read_chunk(5);
        if (!chunk) break;
        EXPECT_LE(chunk->size(), 5u);
        out += *chunk;
      } else {
        auto line = co_await r.read_line();
        if (!line) break;
        out += *line + "\n";
      }
    }
    co_return out;
  }(*child->stdout_pipe()));
  EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
  EXPECT_TRUE(rt.block_on(child->wait()).success());
}

// A read that fails ends the stream as its end does, but the reader keeps
// the error; a folder opened for reading stands in for a failing stream.
TEST(ProcChild, AFailedReadEndsTheStreamAndIsKept) {
  Runtime rt({.worker_threads = 2});
  UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  PipeReader failing(rt.executor(), std::move(folder));
  EXPECT_FALSE(rt.block_on(failing.read_chunk()).has_value());
  EXPECT_EQ(failing.read_error(), boost::system::errc::is_a_directory);

  auto child = Child::spawn(rt.executor(), sh("printf 'a\\nb'"));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(rt.block_on(child->stdout_pipe()->read_all()), "a\nb");
  EXPECT_FALSE(child->stdout_pipe()->read_error());  // a clean end
}

TEST(ProcChild, StdinRoundTripWhileReading) {
  Runtime rt({.worker_threads = 4});
  auto child = Child::spawn(rt.executor(), sh("cat"));
  ASSERT_TRUE(child.has_value());
  std::string input(2 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 1000) input[i] = '\n';
  auto echoed = rt.block_on([](Child& c, const std::string& input) -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto writer = [](Child& c, const std::string& input) -> asio::awaitable<bool> {
      auto ok = co_await c.stdin_pipe()->write(input);
      c.close_stdin();
      co_return ok.has_value();
    };
    auto [wrote, out] = co_await (writer(c, input) && c.stdout_pipe()->read_all());
    EXPECT_TRUE(wrote);
    co_return out;
  }(*child, input));
  EXPECT_EQ(echoed.size(), input.size());
  EXPECT_TRUE(echoed == input);
  EXPECT_TRUE(rt.block_on(child->wait()).success());
}

TEST(ProcChild, LargeStdoutAndStderrTogether) {
  Runtime rt({.worker_threads = 4});
  auto child = Child::spawn(rt.executor(), sh("head -c 5000000 /dev/zero | tr '\\0' o & "
                                              "head -c 5000000 /dev/zero | tr '\\0' e >&2; wait"));
  ASSERT_TRUE(child.has_value());
  auto [out, err] = rt.block_on([](Child& c) -> asio::awaitable<std::tuple<std::string, std::string>> {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (c.stdout_pipe()->read_all() && c.stderr_pipe()->read_all());
  }(*child));
  EXPECT_EQ(out.size(), 5000000u);
  EXPECT_EQ(err.size(), 5000000u);
  EXPECT_EQ(out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(err.find_first_not_of('e'), std::string::npos);
  EXPECT_TRUE(rt.block_on(child->wait()).success());
}

TEST(ProcChild, DroppingTheChildKillsItsWholeGroup) {
  Runtime rt({.worker_threads = 2});
  auto child = Child::spawn(rt.executor(), sh("sleep 100 & echo $!; sleep 100"));
  ASSERT_TRUE(child.has_value());
  pid_t pid = child->pid();
  EXPECT_EQ(::getpgid(pid), pid);  // the child leads its own group
  auto line = rt.block_on(child->stdout_pipe()->read_line());
  ASSERT_TRUE(line.has_value());
  pid_t grandchild = std::stoi(*line);
  EXPECT_EQ(::getpgid(grandchild), pid);
  child = std::unexpected(Error(Error::Kind::spawn_failed, "dropped"));
  EXPECT_TRUE(ends_soon(grandchild));
  // The child itself is reaped (on the blocking pool when the kill takes a
  // moment): no zombie is left.
  EXPECT_TRUE(gone_soon(pid));
}

TEST(ProcChild, AChildThatEndsTakesTheRestOfItsGroupAlong) {
  Runtime rt({.worker_threads = 2});
  auto child = Child::spawn(rt.executor(), sh("sleep 100 & echo $!"));
  ASSERT_TRUE(child.has_value());
  auto line = rt.block_on(child->stdout_pipe()->read_line());
  ASSERT_TRUE(line.has_value());
  pid_t grandchild = std::stoi(*line);
  EXPECT_TRUE(rt.block_on(child->wait()).success());
  // Ended before the child's id was given up, so no later signal is needed.
  EXPECT_TRUE(ends_soon(grandchild));
  EXPECT_FALSE(child->kill_group(SIGKILL));
}

// Makes a process whose id is `pid` (the id of a reaped child) and that
// leads a process group of its own, as an unrelated program handed the
// freed id could. Needs the right to choose the next process id (root);
// nullopt when that is refused or another process took the id first.
std::optional<pid_t> impostor_with_id(pid_t pid) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!(last << pid - 1)) return std::nullopt;
    }
    pid_t made = ::fork();
    if (made == 0) {
      ::setpgid(0, 0);
      for (;;) ::pause();
    }
    if (made == pid) return made;
    ::kill(made, SIGKILL);
    ::waitpid(made, nullptr, 0);
  }
  return std::nullopt;
}

TEST(ProcChild, AReapedChildsGroupIsNeverSignalled) {
  Runtime rt({.worker_threads = 2});
  auto child = Child::spawn(rt.executor(), sh("exit 0"));
  ASSERT_TRUE(child.has_value());
  pid_t pid = child->pid();
  EXPECT_TRUE(rt.block_on(child->wait()).success());
  auto impostor = impostor_with_id(pid);
  if (!impostor) GTEST_SKIP() << "cannot choose the next process id here";
  EXPECT_FALSE(child->kill_group(SIGKILL));
  child = std::unexpected(Error(Error::Kind::spawn_failed, "dropped"));
  // A signal sent to the old group id would have reached the impostor first
  // and killed it; so it must die of this one.
  ::kill(*impostor, SIGUSR1);
  int status = 0;
  ASSERT_EQ(::waitpid(*impostor, &status, 0), *impostor);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGUSR1);
}

// Reaped behind the Child's back, its exit can no longer be told: the poll
// says so every time (try_wait keeps reading it as code -1), and nothing is
// signalled any more.
TEST(ProcChild, AnExitCollectedElsewhereIsAFailedPoll) {
  Runtime rt({.worker_threads = 2});
  auto child = Child::spawn(rt.executor(), sh("sleep 100"));
  ASSERT_TRUE(child.has_value());
  auto running = child->poll_exit();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  ASSERT_EQ(::waitpid(child->pid(), nullptr, 0), child->pid());
  for (int poll = 0; poll < 2; ++poll) {
    auto lost = child->poll_exit();
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(), std::errc::no_child_process);
  }
  EXPECT_EQ(child->try_wait()->code, -1);
  EXPECT_FALSE(child->kill_group(SIGKILL));

  // A child whose exit was collected here polls as that exit.
  auto ended = Child::spawn(rt.executor(), sh("exit 3"));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(rt.block_on(ended->wait()).code, 3);
  auto polled = ended->poll_exit();
  ASSERT_TRUE(polled.has_value() && polled->has_value());
  EXPECT_EQ((*polled)->code, 3);
}

TEST(ProcChild, KillGroupAndCancelledWait) {
  Runtime rt({.worker_threads = 2});
  auto child = Child::spawn(rt.executor(), sh("sleep 100"));
  ASSERT_TRUE(child.has_value());
  // A wait that loses its race leaves the child running and waitable.
  auto early = rt.block_on(async::with_timeout(5ms, child->wait()));
  EXPECT_FALSE(early.has_value());
  EXPECT_FALSE(child->try_wait().has_value());
  EXPECT_TRUE(child->kill_group(SIGTERM));
  auto st = rt.block_on(child->wait());
  EXPECT_EQ(st.signal, SIGTERM);
}

TEST(ProcChild, StreamsCanBeNullOrTaken) {
  Runtime rt({.worker_threads = 2});
  Command cmd = sh("echo hidden; echo shown >&2");
  cmd.out = Stdio::null;
  cmd.in = Stdio::null;
  auto child = Child::spawn(rt.executor(), cmd);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->stdin_pipe(), nullptr);
  EXPECT_EQ(child->stdout_pipe(), nullptr);
  auto err = child->take_stderr();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(child->stderr_pipe(), nullptr);
  EXPECT_EQ(rt.block_on(err->read_all()), "shown\n");
  EXPECT_TRUE(rt.block_on(child->wait()).success());
}

TEST(ProcChild, OnlyTheStandardStreamsAreInherited) {
  Runtime rt({.worker_threads = 2});
  // A descriptor opened without close-on-exec must still not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  ASSERT_EQ(::dup2(leaky, 100), 100);
  std::string script = "for n in 3 100 " + std::to_string(leaky) +
                       "; do if [ -e /proc/$$/fd/$n ]; then echo leaked $n; fi; done; echo checked";
  auto child = Child::spawn(rt.executor(), sh(script));
  ::close(leaky);
  ::close(100);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(rt.block_on(child->stdout_pipe()->read_all()), "checked\n");
}

TEST(ProcChild, ChildDoesNotInheritIgnoredSigpipe) {
  Runtime rt({.worker_threads = 2});
  auto child = Child::spawn(rt.executor(), sh("grep SigIgn /proc/self/status"));
  ASSERT_TRUE(child.has_value());
  auto line = rt.block_on(child->stdout_pipe()->read_all());
  // SIGPIPE is signal 13: bit 12 of the mask.
  auto mask = std::stoull(line.substr(line.find_first_not_of("SigIgn:\t ")), nullptr, 16);
  EXPECT_EQ(mask & (1ull << 12), 0u);
}

}  // namespace
}  // namespace qv::proc
