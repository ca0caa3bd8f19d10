// The assembly of a daemon run's shared components in both modes: their
// order's consequences (a bad store stops a local run before anything else
// exists; a relay run stops what it started), the sink sharing the channel
// table from the start, and an end-to-end-encryption context that reads
// nothing when made.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "async/channel.h"
#include "daemon/daemon_state.h"
#include "json/reader.h"
#include "outbound/daemon_message.h"
#include "session/session_manager.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "terminal/terminal_manager.h"

namespace qv::daemon {
namespace {

using test_support::ScopedEnv;

class DaemonStateTest : public ::testing::Test {
 protected:
  DaemonStateOptions options(std::int64_t idle_ms = 0) {
    return {.daemon_id = "qv-test",
            .config_dir = config_dir,
            .terminal_detached_ttl_ms = 60'000,
            .acp_idle_suspend_ms = idle_ms,
            .executor = io.get_executor()};
  }
  void corrupt_store() {
    std::filesystem::create_directories(config_dir);
    std::ofstream(config_dir / "pairings.json") << "{ not json";
  }
  // Runs what the assembly left on the event loop; true when nothing is
  // left running (every task it started has ended).
  bool nothing_left_running() {
    io.run_for(std::chrono::seconds(20));
    return io.stopped();
  }

  test_support::TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv no_profile{"USERPROFILE", nullptr};
  ScopedEnv no_sessions_dir{"QUILLVANE_DM_SESSIONS_DIR", nullptr};
  std::filesystem::path config_dir = home.path() / ".quillvane";
  boost::asio::io_context io;
};

TEST_F(DaemonStateTest, RelayRunRefusesABadStoreAndStopsWhatItStarted) {
  corrupt_store();
  auto state = new_relay_daemon_state(options(/*idle_ms=*/60'000));
  ASSERT_FALSE(state.has_value());
  const std::string text = state.error().message();
  EXPECT_TRUE(text.starts_with(std::string(kRelayStoreRefusal) + ": pairing store parse error at ")) << text;
  EXPECT_NE(text.find("pairings.json"), std::string::npos) << text;
  EXPECT_TRUE(nothing_left_running()) << "a reaper outlived the failed assembly";
}

TEST_F(DaemonStateTest, LocalRunReturnsTheStoreErrorAndStartsNothing) {
  corrupt_store();
  auto state = new_local_daemon_state(options(60'000));
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind, pairing::PairingStoreError::Kind::Parse);
  EXPECT_TRUE(state.error().message().starts_with("pairing store parse error at ")) << state.error().message();
  EXPECT_TRUE(nothing_left_running());
}

TEST_F(DaemonStateTest, WithoutADataDirectoryBothModesStopAtTheStore) {
  auto relay_options = options();
  relay_options.config_dir = std::nullopt;
  auto relay = new_relay_daemon_state(relay_options);
  ASSERT_FALSE(relay.has_value());
  EXPECT_EQ(relay.error().message(), std::string(kRelayStoreRefusal) + ": could not resolve a config directory");
  auto local = new_local_daemon_state(relay_options);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().message(), "could not resolve a config directory");
  EXPECT_TRUE(nothing_left_running());
}

TEST_F(DaemonStateTest, BothModesShareTheChannelTableWithTheSinkFromTheStart) {
  for (bool relay : {true, false}) {
    std::optional<DaemonState> made;
    if (relay) {
      if (auto s = new_relay_daemon_state(options())) made = std::move(*s);
    } else if (auto s = new_local_daemon_state(options())) {
      made = std::move(*s);
    }
    ASSERT_TRUE(made.has_value()) << "relay=" << relay;
    DaemonState& state = *made;
    ASSERT_TRUE(state.sessions && state.terminals && state.pairing && state.outbound);
    EXPECT_EQ(state.terminals->sink, state.outbound);
    EXPECT_EQ(state.sessions->outbound, state.outbound);
    EXPECT_EQ(state.pairing->daemon_id, "qv-test");
    // A fresh context: the identity path is known, nothing was read or made.
    ASSERT_TRUE(state.e2ee);
    EXPECT_EQ(state.e2ee->identity_path, config_dir / "e2ee_identity.json");
    EXPECT_EQ(state.e2ee->pairing, state.pairing);
    EXPECT_FALSE(state.e2ee->enrollment.lock()->has_value());
    EXPECT_FALSE(std::filesystem::exists(state.e2ee->identity_path));

    auto [tx, rx] = async::make_channel<outbound::WsMessage>();
    outbound::replug_relay_outbound(*state.outbound, std::move(tx));
    pairing::register_e2ee_channel(*state.pairing->e2ee_channels, "phone", "device", pairing::E2eeKeyState{});
    for (const char* id : {"phone", "other"}) {
      pairing::record_client_authorization(*state.pairing, id, pairing::VerifiedDevice{"device", pairing::ProfileType::Relay});
    }
    for (const char* id : {"phone", "other", "stranger"}) {
      outbound::send_daemon_message(*state.outbound, state.outbound->connection_of(id), json::Json{{"t", "auth_ok"}});
    }
    auto sealed = json::parse(rx.try_recv()->data).value();
    EXPECT_EQ(sealed["payload"]["t"], "enc") << "relay=" << relay;
    auto clear = json::parse(rx.try_recv()->data).value();
    EXPECT_EQ(clear["payload"], (json::Json{{"t", "auth_ok"}}));
    EXPECT_FALSE(rx.try_recv()) << "a client not admitted gets nothing; relay=" << relay;
    if (state.terminals->reaper) state.terminals->reaper->abort();
  }
}

TEST_F(DaemonStateTest, RelayRunGivesTheSessionManagerItsRuntimeOnceComplete) {
  auto state = new_relay_daemon_state(options(/*idle_ms=*/60'000));
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_TRUE(state->sessions->idle_reaper_started);
  EXPECT_TRUE(state->sessions->executor.has_value());
  EXPECT_TRUE(state->terminals->reaper.has_value());
}

TEST_F(DaemonStateTest, BothModesSweepWhatUnfinishedInstallsLeft) {
  for (bool relay : {true, false}) {
    const auto agent = config_dir / "agents" / "kimi";
    std::filesystem::create_directories(agent / ".tmp-1700000000000" / "bin");
    std::filesystem::create_directories(agent / ".old-1700000000001");
    std::filesystem::create_directories(agent / "1.0");
    std::optional<DaemonState> state;
    if (relay) {
      state = new_relay_daemon_state(options()).value();
    } else {
      state = new_local_daemon_state(options()).value();
    }
    EXPECT_FALSE(std::filesystem::exists(agent / ".tmp-1700000000000")) << "relay=" << relay;
    EXPECT_FALSE(std::filesystem::exists(agent / ".old-1700000000001")) << "relay=" << relay;
    EXPECT_TRUE(std::filesystem::is_directory(agent / "1.0")) << "relay=" << relay;
    if (state->terminals->reaper) state->terminals->reaper->abort();
  }
}

TEST_F(DaemonStateTest, HandlerContextGatesOnlyWhenAsked) {
  auto state = new_relay_daemon_state(options());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(client_handler_context(*state, true).pairing, state->pairing.get());
  EXPECT_EQ(client_handler_context(*state, false).pairing, nullptr);
  EXPECT_EQ(client_handler_context(*state, false).e2ee, state->e2ee.get());
  EXPECT_EQ(&client_handler_context(*state, true).sink, state->outbound.get());
}

// Every connection's management requests run within the run's one bound: a
// phone that reconnects, or opens another connection, gets no new one.
TEST_F(DaemonStateTest, EveryConnectionSharesTheRunsBoundOfManagementRequests) {
  for (const bool relay : {true, false}) {
    std::optional<DaemonState> state;
    if (relay) {
      if (auto made = new_relay_daemon_state(options())) state = std::move(*made);
    } else if (auto made = new_local_daemon_state(options())) {
      state = std::move(*made);
    }
    ASSERT_TRUE(state.has_value()) << "relay=" << relay;
    ASSERT_NE(state->management, nullptr) << "relay=" << relay;
    EXPECT_EQ(client_handler_context(*state, true).management, state->management) << "relay=" << relay;
    EXPECT_EQ(client_handler_context(*state, false).management, state->management) << "relay=" << relay;
    if (state->terminals->reaper) state->terminals->reaper->abort();
  }
}

}  // namespace
}  // namespace qv::daemon
