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
  EXPECT_TRUE(out.ack("wait_gone").value("gone", false));
  EXPECT_FALSE(agent_alive());
}

// An agent whose input is closed never gets the prompt: its write fails
// with a broken pipe, the prompt is handed back and brings the session
// back, and nothing reads as a failure. The agent closes its input before it
// answers session/new, or before it answers the turn before.
TEST_F(Misbehaving, APromptTheAgentsClosedInputRefusesBringsTheSessionBack) {
  env["QV_ONCE_FILE"] = (home.path() / "closed").string();
  for (const char* when : {"close_stdin", "close_stdin_in_prompt"}) {
    SCOPED_TRACE(when);
    std::filesystem::remove(env["QV_ONCE_FILE"]);
    std::filesystem::remove_all(home.path() / ".quillvane");
    env["QV_MISBEHAVE"] = when;
    const bool in_prompt = std::string(when) == "close_stdin_in_prompt";
    std::vector<Json> script{start(), wait("session_started")};
    if (in_prompt) script.insert(script.end(), {prompt("one"), wait("turn_done")});
    script.insert(script.end(), {prompt("two"), Json{{"cmd", "wait"}, {"t", "turn_done"}, {"count", in_prompt ? 2 : 1},
                                                     {"ms", 60000}}});
    auto out = run_harness(script, env);
    ASSERT_EQ(out.exit_code, 0) << out.transcript();
    EXPECT_TRUE(out.first("error").is_null()) << out.transcript();
    std::vector<std::string> expected{"session_started"};
    if (in_prompt) expected.insert(expected.end(), {"user_message", "turn_done"});
    expected.insert(expected.end(), {"user_message", "session_resurrecting", "session_resurrected", "turn_done"});
    EXPECT_EQ(without_chunks(out.types()), expected) << out.transcript();
    std::vector<std::string> prompts;
    for (const Json& line : read_json_lines(home.path() / ".quillvane" / "sessions" / "log-s1.jsonl")) {
      if (line["event"].value("t", "") == "user_message") prompts.push_back(line["event"]["text"]);
    }
    const std::vector<std::string> sent = in_prompt ? std::vector<std::string>{"one", "two"} : std::vector<std::string>{"two"};
    EXPECT_EQ(prompts, sent);
  }
}

// An agent's answer that reads like the one the client gives a request that
// never reached its agent is the prompt's failure: the agent got the prompt,
// so nothing is handed back, and the session goes on with its agent.
TEST_F(Misbehaving, AnAgentsAnswerThatReadsAsUndeliveredFailsThePrompt) {
  env["QV_MISBEHAVE"] = "answer_as_undelivered";
  auto out = run_harness({start(), wait("session_started"), prompt("one"), wait("error"), prompt("two"),
                          Json{{"cmd", "wait"}, {"t", "error"}, {"count", 2}, {"ms", 60000}}},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  EXPECT_THAT(without_chunks(out.types()),
              ElementsAre("session_started", "user_message", "error", "user_message", "error"))
      << out.transcript();
  EXPECT_EQ(out.first("error")["message"],
            "prompt failed: Internal error: \"agent connection closed before the request reached it\"");
}

TEST_F(Misbehaving, StderrWithoutLineBreaksKeepsMemoryBounded) {
  env["QV_MISBEHAVE"] = "stderr_flood";
  env["QUILLVANE_LOG"] = "debug";
  // Freed memory is reused at once, so the peak shows what is held.
  env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1:handle_sigill=1:quarantine_size_mb=8";
  // The harness's peak resident memory in KiB, after a flood of `mib` MiB.
  auto peak_after = [&](int mib) -> std::int64_t {
    env["QV_FLOOD_MB"] = std::to_string(mib);
    auto out = run_harness({start(), prompt("hello"), wait("turn_done")}, env);
    EXPECT_FALSE(out.first("turn_done").is_null()) << out.transcript();
    Json exit = out.ack("exit");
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
  EXPECT_TRUE(out.ack("wait_gone").value("gone", false));
  EXPECT_FALSE(agent_alive());
}

// An agent that leaves on its own while no turn runs: the session is stored,
// ended with a WARN and an error naming the exit status, and the next prompt
// brings it back, also when it had never been stored before.
struct Departure {
  const char* after;   // QV_EXIT_AFTER: "turn" or "open"
  const char* status;  // QV_EXIT_STATUS
  const char* text;    // the status as told
};

class IdleDeparture : public Misbehaving, public ::testing::WithParamInterface<Departure> {};

TEST_P(IdleDeparture, IsToldStoredAndUndoneByTheNextPrompt) {
  const Departure& d = GetParam();
  env["QV_MISBEHAVE"] = "exit_when_idle";
  env["QV_EXIT_AFTER"] = d.after;
  env["QV_EXIT_STATUS"] = d.status;
  env["QV_ONCE_FILE"] = (home.path() / "left").string();
  const bool turn_first = std::string(d.after) == "turn";
  std::vector<Json> script{start()};
  if (turn_first) script.insert(script.end(), {prompt("one"), wait("turn_done")});
  script.insert(script.end(), {wait("error"), gone(), prompt("two"), wait("turn_done", turn_first ? 2 : 1)});
  auto out = run_harness(script, env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();

  std::vector<std::string> expected{"session_started"};
  if (turn_first) expected.insert(expected.end(), {"user_message", "turn_done"});
  expected.insert(expected.end(),
                  {"error", "session_resurrecting", "session_resurrected", "user_message", "turn_done"});
  EXPECT_EQ(without_chunks(out.types()), expected) << out.transcript();
  EXPECT_EQ(out.first("error"),
            (Json{{"t", "error"}, {"session_id", "s1"}, {"message", std::string("agent exited: ") + d.text}}));
  EXPECT_EQ(out.envelope_of("error")["notify"], (Json{{"kind", "error"}, {"session_id", "s1"}}));
  EXPECT_THAT(out.log, HasSubstr(std::string("WARN quillvane::session: agent exited session_id=s1 status=\"") + d.text +
                                 "\""));
  EXPECT_TRUE(out.ack("wait_gone").value("gone", false));
  // The session came back with its history: the earlier turn, then the new one.
  std::vector<std::string> prompts;
  for (const Json& line : read_json_lines(home.path() / ".quillvane" / "sessions" / "log-s1.jsonl")) {
    if (line["event"].value("t", "") == "user_message") prompts.push_back(line["event"]["text"]);
  }
  const std::vector<std::string> stored_prompts = turn_first ? std::vector<std::string>{"one", "two"}
                                                             : std::vector<std::string>{"two"};
  EXPECT_EQ(prompts, stored_prompts);
}

INSTANTIATE_TEST_SUITE_P(ExitCodesAndSignals, IdleDeparture,
                         ::testing::Values(Departure{"open", "3", "exit code 3"},
                                           Departure{"turn", "0", "exit code 0"},
                                           Departure{"turn", "SIGKILL", "killed by signal 9"}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.after) + "_" + info.param.text;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST_F(Misbehaving, AgentExitDuringAPromptStoresTheOpenTurnAndTheNextPromptBringsItBack) {
  env["QV_MISBEHAVE"] = "exit_in_prompt";
  env["QV_ONCE_FILE"] = (home.path() / "left").string();
  auto out = run_harness({start(), prompt("hello"), wait("error"), prompt("again"), wait("turn_done")}, env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  // The turn's own failure is what the client hears, not a second message.
  std::vector<std::string> errors;
  for (const Json& p : out.payloads()) {
    if (p.value("t", "") == "error") errors.push_back(p["message"]);
  }
  EXPECT_THAT(errors, ElementsAre("prompt failed: Internal error: \"agent connection closed\"")) << out.transcript();
  EXPECT_THAT(out.log, HasSubstr("WARN quillvane::session: agent exited session_id=s1 status=\"exit code 3\""));
  // The prompt right after the failure found the session stored, not live.
  auto types = out.types();
  EXPECT_NE(std::find(types.begin(), types.end(), "session_resurrecting"), types.end()) << out.transcript();
  std::vector<std::string> stored;
  for (const Json& line : read_json_lines(home.path() / ".quillvane" / "sessions" / "log-s1.jsonl")) {
    stored.push_back(line["event"].value("t", "") + ":" + line["event"].value("text", line["event"].value("data", "")));
  }
  EXPECT_THAT(stored, ElementsAre("user_message:hello", "chunk:working", "user_message:again", "chunk:working",
                                  "turn_done:"));
}

// An agent that exits on every prompt it reads, before a word (its model
// call failed, say): the prompt is handed back once, and when the agent the
// session came back with exits on it too, the prompt has failed. The
// session, stored, comes back for the next prompt, which fares the same.
TEST_F(Misbehaving, AnAgentThatExitsOnEveryPromptFailsEachPromptOnceItWasHandedBack) {
  env["QV_MISBEHAVE"] = "exit_on_prompt";
  env["QV_EXIT_STATUS"] = "7";
  const Json errors_told{{"cmd", "wait"}, {"t", "error"}, {"count", 2}, {"ms", 60000}};
  auto out = run_harness({start(), wait("session_started"), prompt("one"),
                          Json{{"cmd", "wait"}, {"t", "error"}, {"ms", 60000}}, gone(), prompt("two"), errors_told},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  std::vector<std::string> seen;
  for (const Json& p : out.payloads()) {
    const std::string t = p.value("t", "");
    seen.push_back(t == "error" ? p.value("message", "") : t);
  }
  const std::string failed = "prompt failed: Internal error: \"agent connection closed\"";
  EXPECT_THAT(seen, ElementsAre("session_started", "user_message", "session_resurrecting", "session_resurrected", failed,
                                "session_resurrecting", "session_resurrected", "user_message", "session_resurrecting",
                                "session_resurrected", failed))
      << out.transcript();
  EXPECT_EQ(out.envelope_of("error")["notify"], (Json{{"kind", "error"}, {"session_id", "s1"}}));
  EXPECT_THAT(out.log, HasSubstr("WARN quillvane::session: agent exited session_id=s1 status=\"exit code 7\""));
  // Each prompt is in the history once.
  std::vector<std::string> prompts;
  for (const Json& line : read_json_lines(home.path() / ".quillvane" / "sessions" / "log-s1.jsonl")) {
    if (line["event"].value("t", "") == "user_message") prompts.push_back(line["event"]["text"]);
  }
  EXPECT_THAT(prompts, ElementsAre("one", "two"));
  EXPECT_FALSE(agent_alive());
}

TEST_F(Misbehaving, AgentThatExitsAtIdleSuspensionIsReaped) {
  env["QUILLVANE_DM_ACP_IDLE_MS"] = "1";
  env["QUILLVANE_DM_ACP_GRACEFUL_MS"] = "60000";
  auto out = run_harness(suspended_session(), env);
  EXPECT_EQ(out.first("session_suspended"), (Json{{"t", "session_suspended"}, {"session_id", "s1"}, {"reason", "idle"}}));
  // It left at the end of its input, long before the grace time.
  EXPECT_TRUE(out.ack("wait_gone").value("gone", false));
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
  // The answer goes to the request that went out last.
  std::vector<Json> after_end() const {
    return {Json{{"cmd", "permissions"}, {"session_id", "s1"}}, Json{{"cmd", "answer_permission"}, {"allow", true}}};
  }
};

TEST_F(OpenQuestion, CancelWithdrawsItAndTheAgentHearsCancelled) {
  auto script = asked();
  script.push_back(Json{{"cmd", "cancel"}, {"session_id", "s1"}});
  // Withdrawn, the question lets the agent's turn end.
  script.push_back(wait("turn_done"));
  script.push_back(gone());
  for (auto& step : after_end()) script.push_back(step);
  auto out = run_harness(script, env);
  Json request = out.first("permission_request");
  ASSERT_THAT(request.value("request_id", ""), StartsWith("perm-")) << out.transcript();
  EXPECT_EQ(out.ack("answer_permission")["request_id"], request["request_id"]);
  auto seen = out.acks("permissions");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["open"], request);
  EXPECT_EQ(seen[1]["open"], nullptr);
  EXPECT_EQ(seen[1]["count"], 0);
  EXPECT_FALSE(out.ack("answer_permission").value("known", true));
  // The agent was answered before it was stopped, and its turn could end.
  EXPECT_THAT(read_json_lines(answers), ElementsAre(Json{{"outcome", {{"outcome", "cancelled"}}}}));
  EXPECT_TRUE(out.ack("wait_gone").value("gone", false));
  EXPECT_FALSE(agent_alive());
}

// A cancel that deletes the record is a delete: the question is withdrawn,
// the turn cut short, and the prompt answered instead of ended.
TEST_F(OpenQuestion, ACancelThatDeletesWithdrawsItAndCutsTheTurnShort) {
  auto script = asked();
  script.push_back(Json{{"cmd", "cancel"}, {"session_id", "s1"}, {"persist", false}});
  script.push_back(wait("error"));
  script.push_back(gone());
  for (auto& step : after_end()) script.push_back(step);
  script.push_back(Json{{"cmd", "wait_tasks"}, {"count", 0}});
  auto out = run_harness(script, env);
  auto seen = out.acks("permissions");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["open"], nullptr);
  EXPECT_EQ(seen[1]["count"], 0);
  EXPECT_FALSE(out.ack("answer_permission").value("known", true));
  EXPECT_EQ(out.first("turn_done"), Json(nullptr)) << out.transcript();
  EXPECT_EQ(out.first("error"), (Json{{"t", "error"}, {"session_id", "s1"}, {"message", "session is no longer running"}}));
  EXPECT_FALSE(agent_alive());
}

TEST_F(OpenQuestion, AgentExitWithdrawsIt) {
  env["QV_EXIT_AFTER_ASK"] = "1";
  auto script = asked();
  script.push_back(wait("error"));
  script.push_back(gone());
  for (auto& step : after_end()) script.push_back(step);
  auto out = run_harness(script, env);
  EXPECT_EQ(out.first("error")["message"], "prompt failed: Internal error: \"agent connection closed\"");
  auto seen = out.acks("permissions");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["count"], 0);
  EXPECT_FALSE(out.ack("answer_permission").value("known", true));
}

TEST_F(OpenQuestion, DrainWithdrawsIt) {
  auto script = asked();
  script.push_back(Json{{"cmd", "drain"}});
  for (auto& step : after_end()) script.push_back(step);
  auto out = run_harness(script, env);
  auto seen = out.acks("permissions");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["count"], 0);
  EXPECT_FALSE(out.ack("answer_permission").value("known", true));
  EXPECT_FALSE(agent_alive());
}

// A question still on a phone from an earlier run of the daemon (open turns
// stay in the history) names no request of the next run: its answer is
// refused, and the next run's own question is answered.
TEST_F(OpenQuestion, RequestIdsDifferAcrossRunsAndAnAnswerToAnOldOneIsRefused) {
  auto first = run_harness(asked(), env);
  const std::string old_id = first.first("permission_request").value("request_id", "");
  ASSERT_THAT(old_id, StartsWith("perm-")) << first.transcript();

  // The first run's agent may hear "cancelled" as that run stops.
  answers = home.path() / "answers-2.jsonl";
  env["QV_ANSWER_FILE"] = answers.string();
  auto script = asked();
  script.push_back(Json{{"cmd", "answer_permission"}, {"request_id", old_id}, {"allow", true}});
  script.push_back(Json{{"cmd", "answer_permission"}, {"allow", true}});
  script.push_back(wait("turn_done"));
  auto second = run_harness(script, env);
  const std::string new_id = second.first("permission_request").value("request_id", "");
  ASSERT_THAT(new_id, StartsWith("perm-")) << second.transcript();
  EXPECT_NE(new_id, old_id);
  auto replies = second.acks("answer_permission");
  ASSERT_EQ(replies.size(), 2u) << second.transcript();
  EXPECT_FALSE(replies[0].value("known", true)) << second.transcript();
  EXPECT_TRUE(replies[1].value("known", false)) << second.transcript();
  // Only the new question's answer reached an agent.
  const auto given = read_json_lines(answers);
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0]["outcome"].value("outcome", ""), "selected");
  EXPECT_EQ(given[0]["outcome"].value("optionId", ""), "yes");
}

// A prompt sent while an idle agent's exit is being stored (the record write
// held at the store) reaches the driver's queue after the driver has stopped
// reading it: it is handed back, brings the session back, and its turn runs.
TEST_F(Misbehaving, APromptRacedAgainstAnIdleExitBringsTheSessionBack) {
  auto out = run_harness({start(), prompt("one"), wait("turn_done"), Json{{"cmd", "wait_stored"}, {"count", 3}},
                          Json{{"cmd", "hold_writes"}, {"session_id", "s1"}},
                          Json{{"cmd", "signal_agent"}, {"path", pid_file.string()}, {"signal", 9}},
                          Json{{"cmd", "wait_held"}}, prompt("two"), Json{{"cmd", "release_writes"}},
                          Json{{"cmd", "wait"}, {"t", "turn_done"}, {"count", 2}, {"ms", 60000}}},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  EXPECT_TRUE(out.ack("signal_agent").value("sent", false));
  EXPECT_EQ(without_chunks(out.types()),
            (std::vector<std::string>{"session_started", "user_message", "turn_done", "session_resurrecting",
                                      "session_resurrected", "user_message", "turn_done"}))
      << out.transcript();
  std::vector<std::string> prompts;
  for (const Json& line : read_json_lines(home.path() / ".quillvane" / "sessions" / "log-s1.jsonl")) {
    if (line["event"].value("t", "") == "user_message") prompts.push_back(line["event"]["text"]);
  }
  EXPECT_THAT(prompts, ElementsAre("one", "two"));
}

// The types from the first "turn_done" on (excluded), without chunks and
// configuration updates (their cut and presence are the agent's).
std::vector<std::string> after_first_turn(const HarnessOutput& out) {
  std::vector<std::string> types;
  bool past = false;
  for (const std::string& t : out.types()) {
    if (past && t != "chunk" && t != "session_config_update") types.push_back(t);
    if (t == "turn_done") past = true;
  }
  return types;
}

std::vector<std::string> stored_prompts(const std::filesystem::path& home) {
  std::vector<std::string> prompts;
  for (const Json& line : read_json_lines(home / ".quillvane" / "sessions" / "log-s1.jsonl")) {
    if (line["event"].value("t", "") == "user_message") prompts.push_back(line["event"]["text"]);
  }
  return prompts;
}

// A prompt that meets an idle agent's exit before it has reached the agent,
// whether still queued (behind the driver's last write of the turn before)
// or taken (its "user_message" sent and recorded, the driver at its first
// write): the session comes back and the turn runs there once; nothing says
// "prompt failed". The agent is killed while the driver waits at a record
// write, and the write goes on once the connection is seen closed.
struct UnsentAtExit {
  const char* name;
  bool taken;
};

class PromptMeetsIdleExit : public Fixture, public ::testing::WithParamInterface<UnsentAtExit> {};

TEST_P(PromptMeetsIdleExit, BringsTheSessionBack) {
  const bool taken = GetParam().taken;
  env["QV_GATE_FILE"] = (home.path() / "gate").string();
  // No periodic write: the turn's own writes are the only ones.
  env["QUILLVANE_DM_TURN_PERSIST_MS"] = "86400000";
  const Json kill{{"cmd", "signal_agent"}, {"path", pid_file.string()}, {"signal", 9}};
  const Json closed{{"cmd", "wait_closed"}, {"session_id", "s1"}};
  const Json hold{{"cmd", "hold_writes"}, {"session_id", "s1"}};
  const Json release{{"cmd", "release_writes"}};
  std::vector<Json> script{start()};
  if (taken) {
    script.insert(script.end(), {prompt("one"), wait("turn_done"), Json{{"cmd", "wait_stored"}, {"count", 2}}, hold,
                                 prompt("two"), Json{{"cmd", "wait_held"}}, kill, closed, release});
  } else {
    // Held at the write after the first turn's "turn_done".
    script.insert(script.end(), {prompt("gate g.txt one"), wait("plan"), hold,
                                 Json{{"cmd", "write_file"}, {"path", env["QV_GATE_FILE"]}, {"text", "go"}},
                                 Json{{"cmd", "wait_held"}}, kill, closed, prompt("two"), release});
  }
  script.push_back(Json{{"cmd", "wait"}, {"t", "turn_done"}, {"count", 2}, {"ms", 20000}});
  auto out = run_harness(script, env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  EXPECT_TRUE(out.ack("wait_closed").value("closed", false)) << out.transcript();
  EXPECT_TRUE(out.first("error").is_null()) << out.transcript();
  const std::vector<std::string> back =
      taken ? std::vector<std::string>{"user_message", "session_resurrecting", "session_resurrected", "turn_done"}
            : std::vector<std::string>{"session_resurrecting", "session_resurrected", "user_message", "turn_done"};
  EXPECT_EQ(after_first_turn(out), back) << out.transcript();
  // The prompt is in the history once, with the turn that answered it.
  EXPECT_THAT(stored_prompts(home.path()), ElementsAre(taken ? "one" : "gate g.txt one", "two"));
}

INSTANTIATE_TEST_SUITE_P(Orderings, PromptMeetsIdleExit,
                         ::testing::Values(UnsentAtExit{"queued", false}, UnsentAtExit{"taken", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A prompt that finds the session live, passes the waiting gate and is then
// held while the killed agent's launch stores the session and leaves the
// live ones: it is queued to no one, and brings the session back instead of
// being answered "unknown session".
using IdleExit = Fixture;

TEST_F(IdleExit, APromptAdmittedAsTheAgentLeavesBringsTheSessionBack) {
  env["QUILLVANE_DM_TURN_PERSIST_MS"] = "86400000";
  auto out = run_harness({start(), prompt("one"), wait("turn_done"), Json{{"cmd", "wait_stored"}, {"count", 2}},
                          Json{{"cmd", "hold"}, {"seam", "prompt"}, {"session_id", "s1"}},
                          Json{{"cmd", "spawn"}, {"command", prompt("two")}},
                          Json{{"cmd", "wait_held"}, {"seam", "prompt"}},
                          Json{{"cmd", "signal_agent"}, {"path", pid_file.string()}, {"signal", 9}},
                          Json{{"cmd", "wait_gone"}, {"session_id", "s1"}}, Json{{"cmd", "release"}, {"seam", "prompt"}},
                          Json{{"cmd", "wait"}, {"t", "turn_done"}, {"count", 2}, {"ms", 20000}}},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  for (const Json& p : out.payloads()) {
    EXPECT_NE(p.value("message", ""), "unknown session") << out.transcript();
  }
  // The old agent's exit, when told at all, is told before the session comes back.
  std::vector<std::string> back = after_first_turn(out);
  if (!back.empty() && back.front() == "error") back.erase(back.begin());
  EXPECT_EQ(back, (std::vector<std::string>{"session_resurrecting", "session_resurrected", "user_message", "turn_done"}))
      << out.transcript();
  EXPECT_THAT(stored_prompts(home.path()), ElementsAre("one", "two"));
}

// The old launch's agent ends (it had closed its output and lingered) while
// a prompt's resurrection is about to enter the live sessions: its exit is
// told before "session_resurrecting", never inside the resurrection.
TEST_F(Misbehaving, AnOldAgentsExitIsToldBeforeTheResurrectionBegins) {
  env["QV_MISBEHAVE"] = "exit_when_idle";
  env["QV_EXIT_STATUS"] = "linger";
  env["QV_IGNORE_TERM"] = "1";
  env["QV_ONCE_FILE"] = (home.path() / "left").string();
  env["QUILLVANE_DM_ACP_SIGTERM_MS"] = "200";
  auto out = run_harness({start(), prompt("one"), wait("turn_done"), gone(),
                          Json{{"cmd", "hold"}, {"seam", "launch"}, {"session_id", "s1"}},
                          Json{{"cmd", "spawn"}, {"command", prompt("two")}},
                          Json{{"cmd", "wait_held"}, {"seam", "launch"}},
                          // The old launch's task, not the held one's, ends: its agent was killed and told.
                          Json{{"cmd", "wait_tasks"}, {"count", 1}}, Json{{"cmd", "release"}, {"seam", "launch"}},
                          Json{{"cmd", "wait"}, {"t", "turn_done"}, {"count", 2}, {"ms", 20000}}},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  EXPECT_EQ(out.ack("wait_tasks").value("tasks", 99), 1) << out.transcript();
  EXPECT_EQ(after_first_turn(out), (std::vector<std::string>{"error", "session_resurrecting", "session_resurrected",
                                                             "user_message", "turn_done"}))
      << out.transcript();
  EXPECT_EQ(out.first("error")["message"], "agent exited: killed by signal 9");
}

// An agent that closes its output and lingers (ignoring SIGTERM, so it ends
// only when killed) while the phone brings the session back: nothing about
// the old agent reaches the phone after the session is back.
TEST_F(Misbehaving, ALingeringAgentsExitIsNotToldAfterTheSessionCameBack) {
  env["QV_MISBEHAVE"] = "exit_when_idle";
  env["QV_EXIT_STATUS"] = "linger";
  env["QV_IGNORE_TERM"] = "1";
  env["QV_ONCE_FILE"] = (home.path() / "left").string();
  env["QUILLVANE_DM_ACP_SIGTERM_MS"] = "200";
  auto out = run_harness({start(), prompt("one"), wait("turn_done"), gone(), prompt("two"), wait("turn_done", 2),
                          Json{{"cmd", "wait_tasks"}, {"count", 1}}},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  // The old launch's task has ended: its agent was reaped and its end decided.
  EXPECT_EQ(out.ack("wait_tasks").value("tasks", 99), 1) << out.transcript();
  EXPECT_THAT(out.log, HasSubstr("WARN quillvane::session: agent exited session_id=s1 status=\"killed by signal 9\""));
  const auto types = out.types();
  const auto back = std::find(types.begin(), types.end(), "session_resurrected");
  ASSERT_NE(back, types.end()) << out.transcript();
  EXPECT_EQ(std::find(back, types.end(), "error"), types.end()) << out.transcript();
}

// A session whose agent is gone, by its exit, with its failed connection or
// by idle suspension, is described as suspended, as its record will load
// after a restart.
TEST_F(Misbehaving, ASessionWhoseAgentLeftIsDescribedAsSuspended) {
  const Json attach{{"cmd", "attach"}, {"session_id", "s1"}};
  const Json list{{"cmd", "rest"}, {"method", "GET"}, {"path", "/sessions"}};
  for (const char* way : {"exit", "connection", "idle"}) {
    SCOPED_TRACE(way);
    std::vector<Json> script;
    if (way == std::string("idle")) {
      env["QUILLVANE_DM_ACP_IDLE_MS"] = "1";
      script = suspended_session();
    } else if (way == std::string("connection")) {
      // A message past the limit: the connection fails. The session was
      // stored once the agent had opened it.
      env["QV_MISBEHAVE"] = "oversized";
      script = {start(), wait("error"), gone()};
    } else {
      script = {start(), prompt("one"), wait("turn_done"), Json{{"cmd", "wait_stored"}, {"count", 3}},
                Json{{"cmd", "signal_agent"}, {"path", pid_file.string()}, {"signal", 9}}, gone()};
    }
    script.insert(script.end(), {attach, list});
    auto out = run_harness(script, env);
    env.erase("QV_MISBEHAVE");
    ASSERT_EQ(out.exit_code, 0) << out.transcript();
    EXPECT_TRUE(out.ack("wait_gone").value("gone", false)) << out.transcript();
    const Json state = out.first("session_state");
    EXPECT_EQ(state["session"].value("status", ""), "suspended") << out.transcript();
    EXPECT_EQ(state["session"].value("attached", true), false) << out.transcript();
    const Json listed = out.ack("rest");
    ASSERT_EQ(listed.value("status", 0), 200) << out.transcript();
    ASSERT_EQ(listed["body"].size(), 1u) << out.transcript();
    EXPECT_EQ(listed["body"][0].value("status", ""), "suspended") << out.transcript();
  }
}

// Stopping the daemon mid-turn ends the agent: the turn is stored open, as
// after a crash, and nothing reads as a failure on the phone.
using StopMidTurn = Fixture;

TEST_F(StopMidTurn, StoresTheTurnOpenAndReportsNoFailure) {
  auto out = run_harness({start(), prompt("hold"), wait("plan"), Json{{"cmd", "drain"}}}, env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  EXPECT_TRUE(out.first("error").is_null()) << out.transcript();
  std::vector<std::string> stored;
  for (const Json& line : read_json_lines(home.path() / ".quillvane" / "sessions" / "log-s1.jsonl")) {
    stored.push_back(line["event"].value("t", ""));
  }
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.front(), "user_message");
  EXPECT_EQ(stored.back(), "plan") << out.transcript();
  EXPECT_FALSE(agent_alive());
}

}  // namespace
}  // namespace qv::session::testing
