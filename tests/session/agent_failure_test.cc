// Sessions whose agents misbehave (tests/agents/misbehaving_agent.mjs): the
// session ends with the texts the client is owed, no request is left
// hanging, memory stays bounded and no agent process remains. Each script
// waits only for what the agent's misbehaviour brings about.
#include <algorithm>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.h"
#include "session/flow_fixture.h"
#include "session/harness_run.h"

namespace qv::session::testing {
namespace {

using json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Misbehaving : Fixture {
  void SetUp() override {
    Fixture::SetUp();
    env["QUILLVANE_DM_ACP_COMMAND"] =
        std::string("node '") + QV_SOURCE_DIR + "/tests/agents/misbehaving_agent.mjs'";
  }

  Json harness_ack(const HarnessOutput& out, const std::string& cmd) const {
    for (const auto& e : out.envelopes) {
      if (e.value("harness", "") == cmd) return e;
    }
    return nullptr;
  }

  static Json gone() { return Json{{"cmd", "wait_gone"}, {"session_id", "s1"}}; }
};

TEST_F(Misbehaving, OversizedMessageWithNoPromptRunningEndsTheSession) {
  env["QV_MISBEHAVE"] = "oversized";
  auto out = run_harness({start(), wait("error"), gone()}, env);
  EXPECT_THAT(out.types(), ElementsAre("session_started", "error")) << out.transcript();
  EXPECT_EQ(out.first("error"),
            (Json{{"t", "error"}, {"session_id", "s1"},
                  {"message", "agent connection error: Internal error: \"agent message too large\""}}));
  EXPECT_EQ(out.envelope_of("error")["notify"], (Json{{"kind", "error"}, {"session_id", "s1"}}));
  EXPECT_TRUE(harness_ack(out, "wait_gone").value("gone", false));
  EXPECT_FALSE(agent_alive());
}

TEST_F(Misbehaving, AgentThatClosesItsInputFailsThePromptAtOnce) {
  env["QV_MISBEHAVE"] = "close_stdin";
  auto out = run_harness({start(), wait("session_started"), prompt("hello"), wait("error"), gone(), prompt("again")},
                         env);
  auto types = out.types();
  ASSERT_GE(types.size(), 3u) << out.transcript();
  EXPECT_THAT(std::vector<std::string>(types.begin(), types.begin() + 3),
              ElementsAre("session_started", "user_message", "error"));
  // The failed delivery ends the connection; the prompt is not also reported.
  std::string message = out.first("error")["message"];
  EXPECT_THAT(message, StartsWith("agent connection error: Internal error: "));
  EXPECT_THAT(message, HasSubstr("Broken pipe"));
  EXPECT_TRUE(harness_ack(out, "wait_gone").value("gone", false));
  // The session was stored at its prompt, so the next prompt brings it back.
  EXPECT_NE(std::find(types.begin() + 3, types.end(), "session_resurrecting"), types.end()) << out.transcript();
}

TEST_F(Misbehaving, StderrWithoutLineBreaksKeepsMemoryBounded) {
  env["QV_MISBEHAVE"] = "stderr_flood";
  env["QUILLVANE_LOG"] = "debug";
  // Freed memory is reused at once, so the peak shows what is held.
  env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1:quarantine_size_mb=8";
  // The harness's peak resident memory in KiB, after a flood of `mib` MiB.
  auto peak_after = [&](int mib) -> std::int64_t {
    env["QV_FLOOD_MB"] = std::to_string(mib);
    auto out = run_harness({start(), prompt("hello"), wait("turn_done")}, env);
    EXPECT_FALSE(out.first("turn_done").is_null()) << out.transcript();
    Json exit = harness_ack(out, "exit");
    EXPECT_TRUE(exit.contains("max_rss_kb")) << out.transcript();
    return exit.value("max_rss_kb", std::int64_t{0});
  };
  const std::int64_t quiet = peak_after(0);
  const std::int64_t flooded = peak_after(256);
  // 256 MiB went through stderr as one line; far less than that is ever held.
  EXPECT_LT(flooded - quiet, 32 * 1024) << quiet << " KiB without the flood, " << flooded << " KiB with it";
}

TEST_F(Misbehaving, AgentExitDuringAPromptFailsItAndEndsTheSession) {
  env["QV_MISBEHAVE"] = "exit_in_prompt";
  auto out = run_harness({start(), prompt("hello"), wait("error"), gone()}, env);
  EXPECT_THAT(without_chunks(out.types()), ElementsAre("session_started", "user_message", "error"))
      << out.transcript();
  EXPECT_EQ(out.first("error")["message"], "prompt failed: Internal error: \"agent connection closed\"");
  EXPECT_EQ(out.first("chunk")["data"], "working");
  EXPECT_TRUE(harness_ack(out, "wait_gone").value("gone", false));
  EXPECT_FALSE(agent_alive());
}

TEST_F(Misbehaving, AgentExitWhileIdleEndsTheSessionAndTheNextPromptBringsItBack) {
  env["QV_MISBEHAVE"] = "exit_when_idle";
  auto out = run_harness({start(), prompt("one"), wait("turn_done"), gone(), prompt("two"), wait("turn_done", 2)},
                         env);
  // Nothing is said when the agent leaves between turns: the session is
  // stored and comes back with the next prompt.
  EXPECT_THAT(without_chunks(out.types()),
              ElementsAre("session_started", "user_message", "turn_done", "session_resurrecting",
                          "session_resurrected", "user_message", "turn_done"))
      << out.transcript();
  EXPECT_TRUE(harness_ack(out, "wait_gone").value("gone", false));
}

TEST_F(Misbehaving, AgentThatExitsAtIdleSuspensionIsReaped) {
  env["QUILLVANE_DM_ACP_IDLE_MS"] = "1";
  env["QUILLVANE_DM_ACP_GRACEFUL_MS"] = "60000";
  auto out = run_harness(suspended_session(), env);
  EXPECT_EQ(out.first("session_suspended"), (Json{{"t", "session_suspended"}, {"session_id", "s1"}, {"reason", "idle"}}));
  // It left at the end of its input, long before the grace time.
  EXPECT_TRUE(harness_ack(out, "wait_gone").value("gone", false));
  EXPECT_TRUE(out.first("error").is_null()) << out.transcript();
  EXPECT_FALSE(agent_alive());
}

// Ending a session while the agent waits for a permission answer: the
// question is withdrawn from the registry and a late answer finds nothing.
struct OpenQuestion : Misbehaving {
  std::filesystem::path answers = home.path() / "answers.jsonl";

  void SetUp() override {
    Misbehaving::SetUp();
    env["QV_MISBEHAVE"] = "ask";
    env["QV_ANSWER_FILE"] = answers.string();
  }

  std::vector<Json> asked() const {
    return {start(), prompt("go"), wait("permission_request"), Json{{"cmd", "permissions"}, {"session_id", "s1"}}};
  }
  std::vector<Json> after_end(const std::string& request_id) const {
    return {Json{{"cmd", "permissions"}, {"session_id", "s1"}},
            Json{{"cmd", "answer_permission"}, {"request_id", request_id}, {"allow", true}}};
  }

  // The acknowledgements of `cmd`, in order.
  static std::vector<Json> acks(const HarnessOutput& out, const std::string& cmd) {
    std::vector<Json> found;
    for (const auto& e : out.envelopes) {
      if (e.value("harness", "") == cmd) found.push_back(e);
    }
    return found;
  }
};

TEST_F(OpenQuestion, CancelWithdrawsItAndTheAgentHearsCancelled) {
  // The script names the request id ahead: ids count from 1 in a fresh daemon.
  auto script = asked();
  script.push_back(Json{{"cmd", "cancel"}, {"session_id", "s1"}, {"persist", false}});
  // Withdrawn, the question lets the agent's turn end.
  script.push_back(wait("turn_done"));
  script.push_back(gone());
  for (auto& step : after_end("perm-1")) script.push_back(step);
  auto out = run_harness(script, env);
  Json request = out.first("permission_request");
  ASSERT_EQ(request["request_id"], "perm-1") << out.transcript();
  auto seen = acks(out, "permissions");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["open"], request);
  EXPECT_EQ(seen[1]["open"], nullptr);
  EXPECT_EQ(seen[1]["count"], 0);
  EXPECT_FALSE(harness_ack(out, "answer_permission").value("known", true));
  // The agent was answered before it was stopped, and its turn could end.
  EXPECT_THAT(read_json_lines(answers), ElementsAre(Json{{"outcome", {{"outcome", "cancelled"}}}}));
  EXPECT_TRUE(harness_ack(out, "wait_gone").value("gone", false));
  EXPECT_FALSE(agent_alive());
}

TEST_F(OpenQuestion, AgentExitWithdrawsIt) {
  env["QV_EXIT_AFTER_ASK"] = "1";
  auto script = asked();
  script.push_back(wait("error"));
  script.push_back(gone());
  for (auto& step : after_end("perm-1")) script.push_back(step);
  auto out = run_harness(script, env);
  EXPECT_EQ(out.first("error")["message"], "prompt failed: Internal error: \"agent connection closed\"");
  auto seen = acks(out, "permissions");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["count"], 0);
  EXPECT_FALSE(harness_ack(out, "answer_permission").value("known", true));
}

TEST_F(OpenQuestion, DrainWithdrawsIt) {
  auto script = asked();
  script.push_back(Json{{"cmd", "drain"}});
  for (auto& step : after_end("perm-1")) script.push_back(step);
  auto out = run_harness(script, env);
  auto seen = acks(out, "permissions");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["count"], 0);
  EXPECT_FALSE(harness_ack(out, "answer_permission").value("known", true));
  EXPECT_FALSE(agent_alive());
}

}  // namespace
}  // namespace qv::session::testing
