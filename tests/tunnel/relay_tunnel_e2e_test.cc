// `quillvane run` in relay mode with QUILLVANE_RELAY_TUNNEL: the relay's
// origin is published through the (stand-in) tunnel client, and the client
// is gone by the time `run` has exited.
#include <signal.h>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "proc/child.h"
#include "tunnel/fake_client.h"

namespace qv::tunnel {
namespace {

using testing::FakeClient;
using testing::process_gone;

struct RelayTunnelRun : ::testing::Test {
  proc::Child start(const std::string& relay_tunnel) {
    proc::Command command;
    command.argv = {QV_QUILLVANE_BIN, "run", "--relay-url", "ws://127.0.0.1:4567/x?y=1", "--daemon-id", "qv-test"};
    command.env = proc::Environment::current();
    command.env->set("HOME", home.path().string());
    command.env->unset("USERPROFILE");
    command.env->set("QUILLVANE_RELAY_TUNNEL", relay_tunnel);
    command.env->set("QUILLVANE_LOG", "info");
    command.in = proc::Stdio::null;
    auto child = proc::Child::spawn(rt.executor(), command);
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
  }

  // The relay daemon's first try to reach the (absent) relay: the tunnel
  // step is behind and the signal handlers are in place.
  static constexpr char kDaemonRunning[] = "relay connection error";

  // Standard error up to the line holding `needle` (all of it when none does).
  std::string stderr_until(proc::Child& run, const std::string& needle) {
    std::string seen;
    while (auto line = rt.block_on(run.stderr_pipe()->read_line())) {
      seen += *line + "\n";
      if (line->find(needle) != std::string::npos) break;
    }
    return seen;
  }

  test_support::TempDir home;
  FakeClient client{home.path() / ".quillvane"};
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(RelayTunnelRun, PublishesTheRelayOriginAndEndsTheClientWithTheDaemon) {
  proc::Child run = start("true");
  auto line = rt.block_on(run.stdout_pipe()->read_line());
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Relay tunnel: https://quiet-river-1234.trycloudflare.com");
  EXPECT_EQ(client.argv(), (std::vector<std::string>{"tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:4567/x"}));
  const int pid = client.pid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(process_gone(pid));

  const std::string log = stderr_until(run, kDaemonRunning);
  EXPECT_NE(log.find("starting relay tunnel for http://127.0.0.1:4567/x..."), std::string::npos) << log;
  ::kill(run.pid(), SIGINT);
  const proc::ExitStatus status = rt.block_on(run.wait());
  EXPECT_EQ(status.code, 0);
  // `run` reaped its client before it exited.
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(RelayTunnelRun, ATunnelThatCannotStartIsLoggedAndTheDaemonRunsWithoutIt) {
  client.set_mode("fail");
  proc::Child run = start("true");
  const std::string log = stderr_until(run, kDaemonRunning);
  EXPECT_NE(log.find("Relay tunnel failed: cloudflared stdout/stderr closed without reporting a URL. stderr: "),
            std::string::npos)
      << log;
  ::kill(run.pid(), SIGINT);
  EXPECT_EQ(rt.block_on(run.wait()).code, 0);
  EXPECT_EQ(rt.block_on(run.stdout_pipe()->read_all()), "");
}

TEST_F(RelayTunnelRun, OnlyTheExactWordTrueTurnsItOn) {
  for (const char* value : {"TRUE", "1", " true"}) {
    proc::Child run = start(value);
    const std::string log = stderr_until(run, kDaemonRunning);
    EXPECT_NE(log.find(kDaemonRunning), std::string::npos) << log;
    EXPECT_EQ(log.find("relay tunnel"), std::string::npos) << log;
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(rt.block_on(run.wait()).code, 0);
    EXPECT_FALSE(std::filesystem::exists(client.pid_file)) << value;
    EXPECT_EQ(rt.block_on(run.stdout_pipe()->read_all()), "") << value;
  }
}

}  // namespace
}  // namespace qv::tunnel
