// The tool's side of a control connection: which published hosts it will
// connect to, and how it reads lines with a receive time-out.
#include <gtest/gtest.h>

#include "control/local_ipc_client.h"
#include "control/local_ipc_metadata.h"
#include "fake_daemon.h"
#include "support/temp_dir.h"

namespace qv::control::testing {
namespace {

namespace fs = std::filesystem;

class ToolClient : public ::testing::Test {
 protected:
  fs::path metadata_path() const { return home_.path() / ".quillvane" / "local_ipc.json"; }

  ControlReadOutcome read(LocalIpcClient& client, std::chrono::milliseconds timeout = 1s) {
    auto r = set_control_read_timeout(client, timeout);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : ControlReadOutcome{};
  }

 private:
  test_support::TempDir home_;
};

TEST_F(ToolClient, ConnectsOnlyToALoopbackAddress) {
  struct Case {
    const char* host;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"localhost", "metadata host is not an IP"},
      {"127.0.0.1 ", "metadata host is not an IP"},
      {"", "metadata host is not an IP"},
      {"10.0.0.7", "metadata host is not loopback; refusing to connect"},
      {"192.168.1.20", "metadata host is not loopback; refusing to connect"},
      {"::ffff:127.0.0.1", "metadata host is not loopback; refusing to connect"},
      {"fe80::1", "metadata host is not loopback; refusing to connect"},
      {"127.0.0.1", std::nullopt},
      {"127.200.3.4", std::nullopt},  // any address of 127.0.0.0/8; the daemon listens there too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    FakeDaemon daemon(metadata_path(), {}, c.host, c.error ? "127.0.0.1" : c.host);
    ASSERT_TRUE(daemon.bound());
    auto client = connect_local_ipc(metadata_path());
    if (c.error) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message(), *c.error);
      EXPECT_EQ(client.error().kind, IoKind::InvalidData);
    } else {
      ASSERT_TRUE(client) << client.error().message();
      ASSERT_TRUE(client->write_request({.cmd = "status"}));
      EXPECT_EQ(read(*client, 5s).kind, ControlReadKind::Closed);
      EXPECT_EQ(daemon.received().at(0), R"({"t":"auth","token":")" + daemon.token() + "\"}");
    }
  }
}

TEST_F(ToolClient, ConnectsToTheIpv6Loopback) {
  FakeDaemon daemon(metadata_path(), {send_line("hello")}, "::1", "::1");
  if (!daemon.bound()) GTEST_SKIP() << "no IPv6 loopback here";
  auto client = connect_local_ipc(metadata_path());
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(client->write_request({.cmd = "status"}));
  EXPECT_EQ(read(*client, 5s).line, "hello\n");
}

TEST_F(ToolClient, WithoutAFileOrADaemonThereIsNoConnection) {
  auto none = connect_local_ipc(std::nullopt);
  EXPECT_EQ(none.error().message(), "home directory unavailable");
  EXPECT_EQ(none.error().kind, IoKind::NotFound);
  EXPECT_EQ(connect_local_ipc(metadata_path()).error().kind, IoKind::NotFound);
  EXPECT_EQ(local_ipc_daemon_pid(metadata_path()), std::nullopt);
  EXPECT_EQ(local_ipc_daemon_pid(std::nullopt), std::nullopt);

  {
    FakeDaemon gone(metadata_path(), {});
    EXPECT_EQ(local_ipc_daemon_pid(metadata_path()), 4242u);
  }
  auto refused = connect_local_ipc(metadata_path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Connection refused");
}

TEST_F(ToolClient, ReadsLinesAcrossTimeOuts) {
  FakeDaemon daemon(metadata_path(), {send_raw("{\"event\":"), pause_for(400ms), send_raw("\"expired\",\"reason\":\"ttl\"}\nlast"),
                                      pause_for(100ms)});
  auto client = connect_local_ipc(metadata_path());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write_request({.cmd = "pair"}));

  auto zero = set_control_read_timeout(*client, std::chrono::nanoseconds(0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "cannot set a 0 duration timeout");
  EXPECT_EQ(zero.error().kind, IoKind::InvalidInput);

  // The first half arrives, then silence: the half is kept for the next read.
  std::vector<ControlReadKind> kinds;
  ControlReadOutcome outcome;
  do {
    outcome = read(*client, 100ms);
    kinds.push_back(outcome.kind);
  } while (outcome.kind == ControlReadKind::TimedOut);
  EXPECT_GE(kinds.size(), 2u);
  EXPECT_EQ(outcome.kind, ControlReadKind::Line);
  EXPECT_EQ(outcome.line, "{\"event\":\"expired\",\"reason\":\"ttl\"}\n");
  // A last line without "\n" comes as it is, then the end.
  outcome = read(*client);
  EXPECT_EQ(outcome.kind, ControlReadKind::Line);
  EXPECT_EQ(outcome.line, "last");
  EXPECT_EQ(read(*client).kind, ControlReadKind::Closed);
  EXPECT_EQ(daemon.received().at(1), R"({"cmd":"pair","local":false})");
}

TEST_F(ToolClient, AResetIsAnEndAndBytesThatAreNotUtf8AreAnError) {
  {
    FakeDaemon daemon(metadata_path(), {pause_for(100ms), reset()});
    auto client = connect_local_ipc(metadata_path());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->write_request({.cmd = "pair"}));
    ControlReadOutcome outcome;
    do outcome = read(*client, 2s);
    while (outcome.kind == ControlReadKind::TimedOut);
    EXPECT_EQ(outcome.kind, ControlReadKind::Closed);
  }
  FakeDaemon daemon(metadata_path(), {send_raw("caf\xc3\n")});
  auto client = connect_local_ipc(metadata_path());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write_request({.cmd = "pair"}));
  auto bad = set_control_read_timeout(*client, 5s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoKind::InvalidData);
}

}  // namespace
}  // namespace qv::control::testing
