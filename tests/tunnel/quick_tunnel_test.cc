#include "tunnel/quick_tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/runtime.h"
#include "async/sleep.h"
#include "core/log_capture.h"
#include "core/utf8.h"
#include "tunnel/fake_client.h"

namespace qv::tunnel {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::eventually;
using testing::FakeClient;
using testing::process_gone;

constexpr char kUrl[] = "https://quiet-river-1234.trycloudflare.com";

struct QuickTunnelTest : ::testing::Test {
  std::expected<CloudflaredTunnel, std::string> start(std::uint64_t timeout_ms = 30000,
                                                      std::vector<std::string> args = {"tunnel", "--url",
                                                                                       "http://127.0.0.1:5173"}) {
    return rt.block_on(start_quick_tunnel({.args = std::move(args),
                                           .session_id = "s1",
                                           .port = 5173,
                                           .timeout_ms = timeout_ms,
                                           .data_dir = data.path()}));
  }

  test_support::TempDir data;
  FakeClient client{data.path()};
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(QuickTunnelTest, ReadsTheAddressFromStandardErrorAndStopEndsTheClient) {
  core::log::LogCapture logs("debug");
  auto tunnel = start();
  ASSERT_TRUE(tunnel) << tunnel.error();
  EXPECT_EQ(tunnel->url, kUrl);
  EXPECT_EQ(client.argv(), (std::vector<std::string>{"tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:5173"}));
  const int pid = client.pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(tunnel->pid, static_cast<std::uint32_t>(pid));
  EXPECT_TRUE(logs.contains(R"(args="[\"tunnel\", \"--no-autoupdate\", \"--url\", \"http://127.0.0.1:5173\"]")"));
  EXPECT_TRUE(logs.contains("cloudflared spawned"));
  EXPECT_TRUE(logs.contains("cloudflared URL discovered"));
  // The client's lines after its address are read on after the start has returned.
  EXPECT_TRUE(eventually([&] { return logs.contains("Registered tunnel connection"); }));

  stop_cloudflared_tunnel(std::move(*tunnel));
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_TRUE(eventually([&] { return logs.contains("cloudflared child reaped"); }));
  EXPECT_TRUE(logs.contains("stopping cloudflared tunnel"));
}

TEST_F(QuickTunnelTest, AddressOnStandardOutputOnlyOrAfterTheApiHost) {
  for (const char* mode : {"stdout", "api-first", "both"}) {
    client.set_mode(mode);
    auto tunnel = start();
    ASSERT_TRUE(tunnel) << mode << ": " << tunnel.error();
    EXPECT_EQ(tunnel->url, kUrl) << mode;
    // The tail keeps standard error, never the address line itself.
    if (std::string(mode) == "api-first") {
      EXPECT_TRUE(eventually([&] { return tunnel->stderr_tail->text().find("Registered tunnel") != std::string::npos; }));
      EXPECT_NE(tunnel->stderr_tail->text().find("api.trycloudflare.com"), std::string::npos);
      EXPECT_EQ(tunnel->stderr_tail->text().find(kUrl), std::string::npos);
    }
  }
}

TEST_F(QuickTunnelTest, ArgumentsAlreadyCarryingNoAutoupdateAreKept) {
  auto tunnel = start(30000, {"tunnel", "--protocol", "http2", "--no-autoupdate", "--url", "http://127.0.0.1:1"});
  ASSERT_TRUE(tunnel) << tunnel.error();
  EXPECT_EQ(client.argv(),
            (std::vector<std::string>{"tunnel", "--protocol", "http2", "--no-autoupdate", "--url", "http://127.0.0.1:1"}));
}

TEST_F(QuickTunnelTest, ClientExitingAtOnceGivesItsErrorLines) {
  client.set_mode("fail");
  auto tunnel = start();
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error(),
            "cloudflared stdout/stderr closed without reporting a URL. stderr: "
            "2024-12-01T10:00:00Z ERR failed to parse flags: unknown option\nIncorrect Usage.\n");

  client.set_mode("exit-at-once");
  tunnel = start();
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error(), "cloudflared stdout/stderr closed without reporting a URL. no stderr captured");
}

TEST_F(QuickTunnelTest, SilentClientTimesOutAndIsKilled) {
  client.set_mode("silent");
  auto tunnel = start(200);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error(), "cloudflared did not report a trycloudflare.com URL within timeout. no stderr captured");
  const int pid = client.pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST_F(QuickTunnelTest, UndecodableFloodIsReadToTheEndAndTheTailStaysBounded) {
  client.set_mode("flood");
  auto tunnel = start();
  ASSERT_TRUE(tunnel) << tunnel.error();
  // The client only finishes writing if every byte is read.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(client.done_file); }));
  EXPECT_TRUE(eventually([&] { return tunnel->stderr_tail->text().find("\xEF\xBF\xBD") != std::string::npos; }));
  const std::string tail = tunnel->stderr_tail->text();
  EXPECT_LE(tail.size(), 8192u);
  EXPECT_TRUE(core::is_valid_utf8(tail));
  stop_cloudflared_tunnel(std::move(*tunnel));
}

TEST_F(QuickTunnelTest, CancelledStartKillsItsClient) {
  client.set_mode("silent");
  const std::filesystem::path pid_file = client.pid_file;
  auto started = [&]() -> async::Task<void> {
    while (!std::filesystem::exists(pid_file)) co_await async::sleep_for(std::chrono::milliseconds(5));
  };
  QuickTunnelConfig config;
  config.args = {"tunnel"};
  config.timeout_ms = 600000;
  config.data_dir = data.path();
  auto start_forever = [&]() -> async::Task<void> {
    auto never = co_await start_quick_tunnel(config);
    ADD_FAILURE() << "the start finished";
  };
  auto outcome = rt.block_on([&]() -> async::Task<bool> {
    auto r = co_await (start_forever() || started());
    co_return r.index() == 1;
  }());
  ASSERT_TRUE(outcome);
  const int pid = client.pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST_F(QuickTunnelTest, DroppedTunnelTakesItsClientAlong) {
  auto tunnel = start();
  ASSERT_TRUE(tunnel);
  const int pid = client.pid();
  { CloudflaredTunnel dropped = std::move(*tunnel); }
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST_F(QuickTunnelTest, ClientThatCannotBeExecutedFailsTheSpawn) {
  std::filesystem::permissions(client.exe, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto tunnel = start();
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error(), "failed to spawn cloudflared: Permission denied");
}

}  // namespace
}  // namespace qv::tunnel
