// `quillvane run --local` driven by the Node test phone (tests/phone/local_phone.mjs):
// each scenario starts the built program on a free port with a prepared data
// directory, and talks to it with real WebSockets, `curl`, `quillvane pair
// --local` and the SDK test agent.
#include <gtest/gtest.h>

#include <fstream>

#include "local/test_devices.h"
#include "proc/capture.h"
#include "support/node_script.h"
#include "support/temp_dir.h"

namespace qv::local {
namespace {

class LocalDaemon : public ::testing::Test {
 protected:
  LocalDaemon() : devices_(make_test_devices(data_dir())) {}

  std::filesystem::path data_dir() const { return home_.path() / ".quillvane"; }

  void run_scenario(const std::string& name, const std::string& script = "tests/phone/local_phone.mjs") {
    test_support::EnvVars env = devices_.env();
    env.insert(env.end(), {{"QV_BIN", QV_QUILLVANE_BIN},
                           {"QV_HOME", home_.path().string()},
                           {"QV_AGENT", std::string(QV_SOURCE_DIR) + "/tests/agents/session_agent.mjs"},
                           {"QV_PROJECT", project_.path().string()},
                           {"QV_PID_FILE", (project_.path() / "agent.pid").string()},
                           {"QV_WORK", work_.path().string()}});
    auto ran = test_support::run_node_script(script, {name}, env);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
  }

  test_support::TempDir home_;
  test_support::TempDir project_;
  test_support::TempDir work_;
  TestDevices devices_;
};

TEST_F(LocalDaemon, ListensGuardsTheApiRefusesBadUpgradesAndAPortInUse) { run_scenario("http"); }

TEST_F(LocalDaemon, PairsPhonesWithCodesFromThePairTool) { run_scenario("pairing"); }

// Under LeakSanitizer this also shows that no session task is left suspended
// at exit, neither a live one nor one cancelled in the middle of its turn.
TEST_F(LocalDaemon, TwoPhonesDriveASessionWithTheSdkAgentAndCtrlCClosesThemAndDrains) { run_scenario("session"); }

// DELETE /sessions/:id during a resurrection and right after a prompt: the
// prompt never runs, the agent goes, the phone hears nothing more of it.
TEST_F(LocalDaemon, DeletingThroughTheHttpApiEndsThePromptThatWokeTheSession) { run_scenario("session_end"); }

TEST_F(LocalDaemon, AnEnrolledPhoneTalksSealedAndSilentProvisionalConnectionsAreClosed) { run_scenario("e2ee"); }

// What a peer may hold, driven by tests/local/local_limits.mjs with small
// limits set through the environment.
class LocalDaemonLimits : public LocalDaemon {
 protected:
  void run_limits(const std::string& name) { run_scenario(name, "tests/local/local_limits.mjs"); }
};

TEST_F(LocalDaemonLimits, ASilentPairSocketIsDroppedAtTheClaimWait) { run_limits("claimWait"); }

// 200 strangers under a descriptor limit of 128: at most half the limit is
// theirs, the longest waiting make room for newcomers.
TEST_F(LocalDaemonLimits, StrangersPastTheirCapLeaveRoomForAPhoneAnApiCallAndStatus) { run_limits("strangers"); }

// Strangers of every kind closed to make room while paired phones connect
// one after another: no displacement reaches a socket that has moved on.
TEST_F(LocalDaemonLimits, StrangersDisplacedWhilePhonesConnectLeaveTheDaemonServing) {
  run_limits("displacedWhilePhonesConnect");
}

TEST_F(LocalDaemonLimits, AnAuthenticatedBodyThatStopsComingIsClosedAtItsWait) { run_limits("slowBody"); }

TEST_F(LocalDaemonLimits, ASecondDaemonOnTheDataDirectoryExitsAndTheFirstKeepsItsPairings) {
  run_limits("secondDaemon");
}

TEST_F(LocalDaemonLimits, AnUnreadableEightMibFrameLeavesNoLongLogLine) { run_limits("unreadableFrame"); }

TEST_F(LocalDaemonLimits, InboundBytesPastTheirCapAreRefusedWith1009UntilRoomFrees) { run_limits("inboundCap"); }

// Five phones, one 30 MiB message each, at the default inbound budget.
TEST_F(LocalDaemonLimits, LargeMessagesThatFitTheInboundBudgetTogetherAreAnsweredWhenOneIsRefused) {
  run_limits("fiveLargeMessages");
}

TEST_F(LocalDaemonLimits, APhoneThatStopsReadingIsClosedPastItsQueueCap) { run_limits("outboundCap"); }

TEST_F(LocalDaemonLimits, StrangersHoldingUnfinishedFirstMessagesLeaveAPhonesLargeMessageServed) {
  run_limits("strangersHoldingFirstMessages");
}

TEST_F(LocalDaemonLimits, TwoThousandStrangersSendingFirstMessagesHoldNoMoreThanTheirByteBudget) {
  run_limits("manyStrangersBytes");
}

TEST_F(LocalDaemonLimits, StrangersPastTheirByteCapAreClosedAndAPhoneIsServed) { run_limits("strangersByteCap"); }

TEST_F(LocalDaemonLimits, AnApiReplyTheClientDoesNotReadIsGivenUpAtItsWait) { run_limits("replyWait"); }

TEST(LocalDaemonStart, ACorruptPairingStoreEndsTheRunBeforeAnythingIsBound) {
  test_support::TempDir home;
  std::filesystem::create_directories(home.path() / ".quillvane");
  std::ofstream(home.path() / ".quillvane" / "pairings.json") << "{ not json";
  proc::Command command;
  command.argv = {QV_QUILLVANE_BIN, "run", "--local", "--local-port", "0"};
  auto environment = proc::Environment::current();
  environment.set("HOME", home.path().string());
  command.env = std::move(environment);
  auto ran = proc::run_capture(command, {}, std::chrono::milliseconds(60000));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status.code, 1);
  EXPECT_EQ(ran->out, "");
  EXPECT_NE(ran->err.find("pairing store unavailable"), std::string::npos) << ran->err;
  EXPECT_EQ(ran->err.find("local-mode listener up"), std::string::npos) << ran->err;
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".quillvane" / "local_ipc.json"));
}

}  // namespace
}  // namespace qv::local
