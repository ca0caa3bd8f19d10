// End-to-end runs of the session manager with a real agent (Node.js on the
// protocol SDK) in real git work trees.
#include <signal.h>

#include <cerrno>
#include <fstream>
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

std::string chunk_text(const HarnessOutput& out, const std::string& kind) {
  std::string text;
  for (const auto& p : out.payloads()) {
    if (p.value("t", "") == "chunk" && p.value("kind", "") == kind) text += p["data"].get<std::string>();
  }
  return text;
}

TEST_F(Fixture, PromptOnNewSessionStreamsDiffsAndEndsTheTurn) {
  auto out = run_harness({start(), prompt("write notes.txt hello there"), wait("turn_done")}, env);
  ASSERT_EQ(out.exit_code, 0);
  EXPECT_THAT(without_chunks(out.types()),
              ElementsAre("session_started", "session_config_update", "user_message", "diff", "turn_done"));
  // Every chunk lies between the user message and the first diff.
  auto types = out.types();
  auto first_chunk = std::find(types.begin(), types.end(), "chunk");
  auto diff = std::find(types.begin(), types.end(), "diff");
  ASSERT_NE(first_chunk, types.end());
  EXPECT_LT(first_chunk, diff);
  EXPECT_GT(first_chunk, std::find(types.begin(), types.end(), "user_message"));
  EXPECT_EQ(chunk_text(out, "text"), "Wrote notes.txt");

  Json d = out.first("diff");
  EXPECT_EQ(d["path"], (repo.path() / "notes.txt").string());
  EXPECT_EQ(d["old"], "");
  EXPECT_EQ(d["new"], "hello there");
  Json user = out.first("user_message");
  EXPECT_EQ(user, (Json{{"t", "user_message"}, {"session_id", "s1"}, {"text", "write notes.txt hello there"}}));
  Json done = out.first("turn_done");
  EXPECT_EQ(done["session_id"], "s1");
  EXPECT_LE(done["started_at"].get<int64_t>(), done["finished_at"].get<int64_t>());
  EXPECT_EQ(done["duration_ms"].get<int64_t>(), done["finished_at"].get<int64_t>() - done["started_at"].get<int64_t>());
  EXPECT_FALSE(out.envelope_of("turn_done").contains("notify"));
  EXPECT_EQ(out.envelope_of("turn_done")["target_client_id"], "c1");
  EXPECT_THAT(methods(), ElementsAre("initialize", "session/new", "session/prompt"));
}

TEST_F(Fixture, FolderOutsideGitStartsWithoutDiffs) {
  TempDir plain;
  Json s = start();
  s["cwd"] = plain.path().string();
  auto out = run_harness({s, prompt("write notes.txt hello"), wait("turn_done")}, env);
  EXPECT_THAT(without_chunks(out.types()), ElementsAre("session_started", "session_config_update", "user_message", "turn_done"));
  std::ifstream written(plain.path() / "notes.txt");
  std::string content;
  std::getline(written, content);
  EXPECT_EQ(content, "hello");
}

TEST_F(Fixture, AgentErrorFailsThePromptWithoutTurnDoneAndTheSessionGoesOn) {
  auto out = run_harness({start(), prompt("fail"), wait("error"), prompt("again"), wait("turn_done")}, env);
  auto types = without_chunks(out.types());
  EXPECT_THAT(types, ElementsAre("session_started", "session_config_update", "user_message", "error", "user_message",
                                 "turn_done"));
  Json error = out.first("error");
  EXPECT_EQ(error["message"], "prompt failed: model exploded: {\"detail\":\"x\"}");
  EXPECT_EQ(out.envelope_of("error")["notify"], (Json{{"kind", "error"}, {"session_id", "s1"}}));
  EXPECT_THAT(chunk_text(out, "text"), HasSubstr("partial"));
}

TEST_F(Fixture, SecondPromptWhileWaitingIsRefused) {
  auto out = run_harness({start(), prompt("hello"), prompt("again"), wait("turn_done")}, env);
  Json error = out.first("error");
  EXPECT_EQ(error["message"], "Session is already waiting for an agent response");
}

TEST_F(Fixture, ModeAndConfigurationCommands) {
  env["QV_FAIL_FILE"] = (home.path() / "fail").string();
  Json fail_mode{{"cmd", "write_file"}, {"path", (home.path() / "fail").string()}, {"text", "session/set_mode"}};
  auto out = run_harness({start(), wait("session_started"),
                          Json{{"cmd", "set_mode"}, {"client", "c2"}, {"session_id", "s1"}, {"mode_id", "code"}},
                          wait("session_mode_update"),
                          Json{{"cmd", "set_config_option"}, {"client", "c2"}, {"session_id", "s1"}, {"config_id", "effort"}, {"value", "high"}},
                          wait("session_config_update", 2), fail_mode,
                          Json{{"cmd", "set_mode"}, {"client", "c2"}, {"session_id", "s1"}, {"mode_id", "ask"}},
                          wait("error")},
                         env);
  EXPECT_EQ(out.first("session_mode_update"),
            (Json{{"t", "session_mode_update"}, {"session_id", "s1"}, {"mode", "Code"}, {"mode_id", "code"}}));
  EXPECT_EQ(out.envelope_of("session_mode_update")["target_client_id"], "c2");
  Json updates;
  for (const auto& p : out.payloads()) {
    if (p.value("t", "") == "session_config_update") updates = p;
  }
  EXPECT_EQ(updates["config_options"][1]["id"], "effort");
  EXPECT_EQ(updates["config_options"][1]["current_value"], "high");
  EXPECT_THAT(out.first("error")["message"].get<std::string>(), ::testing::StartsWith("set_mode failed: session/set_mode refused"));
}

TEST_F(Fixture, InitialSettingsAreAppliedBeforeTheSessionIsReported) {
  Json s = start();
  s["initial_model"] = "big";
  s["initial_mode_id"] = "code";
  s["initial_config_values"] = Json::array({Json::array({"model", "fast"}), Json::array({"effort", "high"})});
  auto out = run_harness({s, wait("session_config_update")}, env);
  EXPECT_THAT(methods(), ElementsAre("initialize", "session/new", "session/set_config_option",
                                     "session/set_config_option", "session/set_mode"));
  Json update = out.first("session_config_update");
  EXPECT_EQ(update["current_mode_id"], "code");
  EXPECT_EQ(update["current_mode"], "Code");
  EXPECT_EQ(update["config_options"][0]["current_value"], "big");
  EXPECT_EQ(update["config_options"][1]["current_value"], "high");
}

TEST_F(Fixture, IdleSuspensionSuspendsAndStopsTheAgentAfterTheGraceTime) {
  env["QUILLVANE_DM_ACP_IDLE_MS"] = "1";
  env["QUILLVANE_DM_ACP_GRACEFUL_MS"] = "200";
  // Long enough for a loaded machine's agent to note the SIGTERM before the kill.
  env["QUILLVANE_DM_ACP_SIGTERM_MS"] = "2000";
  // The agent outlives its closed input and ignores SIGTERM: only the kill
  // after both waits ends it.
  env["QV_IGNORE_EOF"] = "1";
  env["QV_TERM_FILE"] = (home.path() / "term").string();
  auto script = suspended_session();
  // The session leaves the live ones before its agent's teardown begins: the
  // harness stays up through the grace time and the SIGTERM before it exits.
  script.push_back(Json{{"cmd", "sleep"}, {"ms", 2500}});
  auto out = run_harness(script, env);
  EXPECT_EQ(out.first("session_suspended"), (Json{{"t", "session_suspended"}, {"session_id", "s1"}, {"reason", "idle"}}));
  EXPECT_FALSE(out.envelope_of("session_suspended").contains("notify"));
  bool gone = false;
  for (const auto& e : out.envelopes) {
    if (e.value("harness", "") == "wait_gone") gone = e.value("gone", false);
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(agent_alive());
  std::ifstream term(home.path() / "term");
  std::string asked;
  term >> asked;
  EXPECT_EQ(asked, "TERM");
}

TEST_F(Fixture, IdleSuspendIsIgnoredWhenTheThresholdIsOff) {
  env["QUILLVANE_DM_ACP_IDLE_MS"] = "0";
  auto out = run_harness({start(), prompt("hello"), wait("turn_done"), Json{{"cmd", "idle_suspend"}, {"session_id", "s1"}},
                          prompt("again"), wait("turn_done", 2)},
                         env);
  EXPECT_TRUE(out.first("session_suspended").is_null());
  EXPECT_EQ(without_chunks(out.types()).back(), "turn_done");
}

// One row of the restore table: capabilities, failing requests, expected requests and outcome.
struct RestoreRow {
  std::string name;
  std::string caps;
  std::string fail;  // failing on the resurrection only
  std::vector<std::string> requests;  // of the resurrection, after "initialize"
  std::string mode;
  std::string restore_error;  // "" when absent
};

void PrintTo(const RestoreRow& row, std::ostream* os) { *os << row.name; }

class Restore : public Fixture, public ::testing::WithParamInterface<RestoreRow> {};

TEST_P(Restore, ResurrectionRequestsAndMessages) {
  const RestoreRow& row = GetParam();
  env["QUILLVANE_DM_ACP_IDLE_MS"] = "1";
  env["QUILLVANE_DM_ACP_GRACEFUL_MS"] = "0";
  env["QV_CAPS"] = row.caps;
  env["QV_FAIL_FILE"] = (home.path() / "fail").string();
  auto script = suspended_session();
  script.push_back(Json{{"cmd", "write_file"}, {"path", (home.path() / "fail").string()}, {"text", row.fail}});
  script.push_back(prompt("back again"));
  script.push_back(wait("turn_done", 2));
  auto out = run_harness(script, env);

  auto calls = read_json_lines(call_log);
  std::vector<std::string> second;
  int inits = 0;
  std::string first_session;
  for (const auto& c : calls) {
    std::string m = c["method"];
    if (m == "initialize") ++inits;
    if (m == "session/new" && inits == 1) first_session = "set";
    if (inits == 2 && m != "initialize" && m != "session/prompt") second.push_back(m);
  }
  EXPECT_EQ(second, row.requests);
  EXPECT_THAT(without_chunks(out.types()),
              ElementsAre("session_started", "session_config_update", "user_message", "turn_done", "session_suspended",
                          "session_resurrecting", "session_resurrected", "session_config_update", "user_message",
                          "turn_done"));
  Json resurrected = out.first("session_resurrected");
  EXPECT_EQ(resurrected["mode"], row.mode);
  if (row.restore_error.empty()) {
    EXPECT_FALSE(resurrected.contains("restore_error"));
  } else {
    EXPECT_EQ(resurrected["restore_error"], row.restore_error);
  }
  // The resumed or loaded session is the agent's first one.
  for (const auto& c : calls) {
    if (c["method"] == "session/resume" || c["method"] == "session/load") {
      EXPECT_EQ(c["params"]["cwd"], repo.path().string());
      EXPECT_EQ(c["params"]["mcpServers"], Json::array());
    }
  }
}

const std::string kResumeErr = "resumeSession failed: session/resume refused: {\"why\":\"test\"}";
const std::string kLoadErr = "loadSession failed: session/load refused: {\"why\":\"test\"}";

INSTANTIATE_TEST_SUITE_P(
    Rows, Restore,
    ::testing::Values(
        RestoreRow{"resume", "resume,load", "", {"session/resume"}, "native_resume", ""},
        RestoreRow{"resume_fails_load", "resume,load", "session/resume", {"session/resume", "session/load"}, "native_load", kResumeErr},
        RestoreRow{"both_fail", "resume,load", "session/resume,session/load",
                   {"session/resume", "session/load", "session/new", "session/set_mode", "session/set_config_option",
                    "session/set_config_option"},
                   "fallback_context", kResumeErr + "; " + kLoadErr},
        RestoreRow{"resume_only_fails", "resume", "session/resume",
                   {"session/resume", "session/new", "session/set_mode", "session/set_config_option",
                    "session/set_config_option"},
                   "fallback_context", kResumeErr},
        RestoreRow{"load_only", "load", "", {"session/load"}, "native_load", ""},
        RestoreRow{"no_capabilities", "", "",
                   {"session/new", "session/set_mode", "session/set_config_option", "session/set_config_option"},
                   "fallback_context", ""}),
    [](const auto& info) { return info.param.name; });

// The prompt that woke the session is answered by "session_resurrect_failed"
// alone, also when the daemon begins to stop between that answer and the
// launch's end (the launch held there while the stop begins).
TEST_F(Fixture, FailedOpeningWhileResurrectingReportsResurrectFailed) {
  for (const bool stopping : {false, true}) {
    for (const std::string method : {"initialize", "session/new"}) {
      env["QUILLVANE_DM_ACP_IDLE_MS"] = "1";
      env["QUILLVANE_DM_ACP_GRACEFUL_MS"] = "0";
      env["QV_FAIL_FILE"] = (home.path() / "fail").string();
      std::filesystem::remove(home.path() / "fail");
      auto script = suspended_session();
      script.push_back(Json{{"cmd", "write_file"}, {"path", (home.path() / "fail").string()}, {"text", method}});
      if (stopping) script.push_back(Json{{"cmd", "hold"}, {"seam", "leave"}, {"session_id", "s1"}});
      script.push_back(prompt("back again"));
      script.push_back(wait("session_resurrect_failed"));
      if (stopping) {
        script.push_back(Json{{"cmd", "wait_held"}, {"seam", "leave"}});
        script.push_back(Json{{"cmd", "begin_shutdown"}});
        script.push_back(Json{{"cmd", "release"}, {"seam", "leave"}});
        script.push_back(Json{{"cmd", "wait_tasks"}, {"count", 0}});
      }
      script.push_back(Json{{"cmd", "wait_gone"}, {"session_id", "s1"}});
      auto out = run_harness(script, env);
      const std::string row = method + (stopping ? ", stopping" : "");
      Json failed = out.first("session_resurrect_failed");
      std::string prefix = method == "initialize" ? "initialize failed: " : "new session failed: ";
      EXPECT_EQ(failed["message"], prefix + method + " refused: {\"why\":\"test\"}") << row;
      EXPECT_TRUE(out.first("error").is_null()) << row << out.transcript();
    }
  }
}

TEST_F(Fixture, FailedOpeningOfNewSessionReportsError) {
  env["QV_FAIL"] = "initialize";
  auto out = run_harness({start(), wait("error"), Json{{"cmd", "wait_gone"}, {"session_id", "s1"}}}, env);
  EXPECT_EQ(out.first("error")["message"], "initialize failed: initialize refused: {\"why\":\"test\"}");
  EXPECT_EQ(out.first("error")["session_id"], "s1");
  EXPECT_TRUE(out.first("session_resurrect_failed").is_null());
}

TEST_F(Fixture, SpawnFailuresAreReportedAndTheSessionRemoved) {
  struct Case {
    std::string command;
    std::string message;
  };
  for (const Case& c : {Case{"/nonexistent/agent --x", "failed to spawn agent /nonexistent/agent: No such file or directory"},
                        Case{"\"\"", "invalid agent command: \"\""}, Case{"'unterminated", "invalid agent command: 'unterminated"}}) {
    env["QUILLVANE_DM_ACP_COMMAND"] = c.command;
    auto out = run_harness({start(), wait("error"), Json{{"cmd", "wait_gone"}, {"session_id", "s1"}}}, env);
    EXPECT_EQ(out.first("error")["message"], c.message) << c.command;
    bool gone = false;
    for (const auto& e : out.envelopes) {
      if (e.value("harness", "") == "wait_gone") gone = e.value("gone", false);
    }
    EXPECT_TRUE(gone) << c.command;
  }
}

TEST_F(Fixture, InstalledAgentPathWithASpaceStaysOneWord) {
  auto dir = home.path() / "my agents";
  std::filesystem::create_directories(dir);
  auto script = dir / "run agent";
  std::ofstream(script) << "#!/bin/sh\nexec node \"" << QV_SOURCE_DIR << "/tests/agents/session_agent.mjs\" \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home.path() / ".quillvane");
  Json installed{{"agents", Json::array({Json{{"id", "agent"}, {"cmd_abs", script.string()}, {"args", Json::array({"a b"})},
                                              {"env", Json{{"QV_FROM_INSTALLED", "1"}}}}})}};
  std::ofstream(home.path() / ".quillvane" / "installed-agents.json") << installed.dump();
  env.erase("QUILLVANE_DM_ACP_COMMAND");
  auto out = run_harness({start(), prompt("hello"), wait("turn_done")}, env);
  ASSERT_FALSE(out.types().empty()) << out.transcript();
  EXPECT_EQ(out.types().front(), "session_started") << out.transcript();
  EXPECT_FALSE(out.first("turn_done").is_null()) << out.transcript();
}

TEST_F(Fixture, StandardErrorIsDrainedPastALineThatIsNotUtf8) {
  env["QV_STDERR_BURST"] = "1";
  env["QUILLVANE_LOG"] = "debug";
  auto out = run_harness({start(), prompt("hello"), wait("turn_done")}, env);
  ASSERT_FALSE(out.types().empty()) << out.transcript();
  EXPECT_EQ(out.types().front(), "session_started") << out.transcript();
  EXPECT_FALSE(out.first("turn_done").is_null()) << out.transcript();
}

TEST_F(Fixture, NoAgentProcessRemainsAfterTheHarnessStops) {
  env["QV_IGNORE_EOF"] = "1";
  auto out = run_harness({start(), prompt("hello"), wait("turn_done")}, env);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(agent_alive());
}

TEST_F(Fixture, CancelEndsTheSessionAndItsAgent) {
  env["QV_IGNORE_EOF"] = "1";
  auto out = run_harness({start(), prompt("hello"), wait("turn_done"), Json{{"cmd", "sleep"}, {"ms", 300}},
                          Json{{"cmd", "cancel"}, {"session_id", "s1"}, {"persist", false}},
                          Json{{"cmd", "wait_gone"}, {"session_id", "s1"}}, prompt("again"), wait("error")},
                         env);
  EXPECT_FALSE(agent_alive());
  Json error = out.first("error");
  EXPECT_EQ(error["message"], "Session not found or no longer running");
}

}  // namespace
}  // namespace qv::session::testing
