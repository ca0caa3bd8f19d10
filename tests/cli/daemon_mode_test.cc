#include "cli/daemon_mode.h"

#include <gtest/gtest.h>

#include "cli/run.h"
#include "cli/start_options.h"
#include "support/scoped_env.h"

namespace qv::cli {
namespace {

TEST(DaemonMode, ParseTrimsAndFoldsCase) {
  EXPECT_EQ(parse_daemon_mode(" LOCAL "), DaemonMode::Local);
  EXPECT_EQ(parse_daemon_mode("\u00a0Relay\n"), DaemonMode::Relay);
  auto bogus = parse_daemon_mode(" Bogus ");
  ASSERT_FALSE(bogus.has_value());
  EXPECT_EQ(bogus.error().message(), "unknown daemon mode bogus; expected \"local\" or \"relay\"");
  EXPECT_EQ(parse_daemon_mode("   ").error().message(),
            "unknown daemon mode ; expected \"local\" or \"relay\"");
}

TEST(DaemonMode, Resolution) {
  using O = std::optional<std::string>;
  EXPECT_EQ(resolve_daemon_mode(O{}, false, O{}), DaemonMode::Relay);
  EXPECT_EQ(resolve_daemon_mode(O{}, true, O{"relay"}), DaemonMode::Local);
  EXPECT_EQ(resolve_daemon_mode(O{}, false, O{"local"}), DaemonMode::Local);
  EXPECT_FALSE(resolve_daemon_mode(O{}, false, O{"  "}).has_value());
  EXPECT_EQ(resolve_daemon_mode(O{"local"}, true, O{"bogus"}), DaemonMode::Local);
  EXPECT_EQ(resolve_daemon_mode(O{"relay"}, false, O{"local"}), DaemonMode::Relay);
  auto conflict = resolve_daemon_mode(O{"relay"}, true, O{});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(),
            "conflicting daemon mode: --mode relay conflicts with --local; a daemon profile runs "
            "in exactly one mode");
  auto unknown = resolve_daemon_mode(O{"bogus"}, true, O{});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, DaemonModeError::Kind::UnknownMode);
}

TEST(RunValues, MinutesToMillisSaturates) {
  EXPECT_EQ(minutes_to_millis(std::nullopt, kDefaultTerminalDetachedTtlMs), 86'400'000);
  EXPECT_EQ(minutes_to_millis(std::nullopt, kDefaultAcpIdleSuspendMs), 3'600'000);
  EXPECT_EQ(minutes_to_millis(0, kDefaultAcpIdleSuspendMs), 0);
  EXPECT_EQ(minutes_to_millis(153'722'867'280'912u, 0), 9'223'372'036'854'720'000);
  EXPECT_EQ(minutes_to_millis(153'722'867'280'913u, 0), INT64_MAX);
  EXPECT_EQ(minutes_to_millis(UINT64_MAX, 0), INT64_MAX);
}

TEST(RunValues, LocalPort) {
  test_support::ScopedEnv port_env("QUILLVANE_DM_LOCAL_PORT", nullptr);
  EXPECT_EQ(resolve_local_port(std::nullopt), 7780);
  EXPECT_EQ(resolve_local_port(0), 0);
  struct Case {
    const char* value;
    std::uint16_t expected;
  };
  for (Case c : {Case{"+8080", 8080}, {" 8080", 7780}, {"8080x", 7780}, {"70000", 7780},
                 {"", 7780}, {"+", 7780}, {"-", 7780}, {"65535", 65535}}) {
    port_env.set(c.value);
    EXPECT_EQ(resolve_local_port(std::nullopt), c.expected) << c.value;
  }
  EXPECT_EQ(resolve_local_port(9), 9);
}

TEST(RunValues, RelayTunnelOrigin) {
  EXPECT_EQ(relay_tunnel_origin("wss://relay.example/ws/daemon?token=x"),
            "https://relay.example/ws/daemon");
  EXPECT_EQ(relay_tunnel_origin("ws://127.0.0.1:9/ws"), "http://127.0.0.1:9/ws");
  EXPECT_EQ(relay_tunnel_origin("x?a?b"), "x");
}

TEST(StartOptions, ForwardsDaemonArgumentsInFixedOrder) {
  EXPECT_TRUE(forwarded_daemon_args(Start{}).empty());
  Start start{.local = true, .relay_url = "U", .token = "T", .daemon_id = std::nullopt};
  EXPECT_EQ(forwarded_daemon_args(start),
            (std::vector<std::string>{"--relay-url", "U", "--token", "T"}));
  StartOptions options = start_options_from(start);
  EXPECT_TRUE(options.local);
  EXPECT_FALSE(options.skip_update_check);
}

}  // namespace
}  // namespace qv::cli
