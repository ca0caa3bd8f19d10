// End-to-end runs of what comes together at a session, each ordering forced
// through a seam: a delete and a prompt that would bring the session back,
// a delete and a start over the same id, a delete while a turn ends, the
// daemon's stop and a launch stopping its agent, and an event recorded
// while a client attaches.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.h"
#include "session/flow_fixture.h"
#include "session/harness_run.h"
#include "support/git_hold.h"

namespace qv::session::testing {
namespace {

using json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using SessionOrder = Fixture;

Json seam(const std::string& cmd, const std::string& name) {
  return Json{{"cmd", cmd}, {"seam", name}, {"session_id", "s1"}};
}

Json spawned(Json command) { return Json{{"cmd", "spawn"}, {"command", std::move(command)}}; }

// The payloads sent to `client`, in order.
std::vector<Json> to_client(const HarnessOutput& out, const std::string& client) {
  std::vector<Json> got;
  for (const Json& e : out.envelopes) {
    if (e.value("type", "") == "daemon_message" && e.value("target_client_id", "") == client) got.push_back(e["payload"]);
  }
  return got;
}

// A stored session is deleted; the delete has ended it and is about to
// remove its record when a prompt comes: the prompt does not bring it back,
// neither before the record has gone nor after.
TEST_F(SessionOrder, APromptAsTheRecordIsDeletedLeavesTheSessionDeleted) {
  const std::filesystem::path back = repo.path() / "back.txt";
  auto out = run_harness({start(), prompt("hello"), wait("turn_done"), Json{{"cmd", "cancel"}, {"session_id", "s1"}},
                          Json{{"cmd", "wait_tasks"}, {"count", 0}}, seam("hold", "delete"),
                          spawned(Json{{"cmd", "delete"}, {"session_id", "s1"}}), seam("wait_held", "delete"),
                          prompt("write back.txt from the deleted session"), seam("release", "delete"),
                          Json{{"cmd", "wait_record_gone"}, {"session_id", "s1"}}, Json{{"cmd", "drain"}}},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  std::vector<Json> errors;
  for (const Json& p : out.payloads()) {
    if (p.value("t", "") == "error") errors.push_back(p);
    EXPECT_NE(p.value("t", ""), "session_resurrecting") << out.transcript();
  }
  EXPECT_THAT(errors, ElementsAre(Json{{"t", "error"},
                                       {"session_id", "s1"},
                                       {"message", "Session not found or no longer running"}}))
      << out.transcript();
  EXPECT_FALSE(std::filesystem::exists(back));
  EXPECT_THAT(methods(), ElementsAre("initialize", "session/new", "session/prompt"));
  const std::filesystem::path sessions = home.path() / ".quillvane" / "sessions";
  EXPECT_FALSE(std::filesystem::exists(sessions / "meta-s1.json"));
  EXPECT_FALSE(std::filesystem::exists(sessions / "log-s1.jsonl"));
}

// The agent ignores the cancel of its turn until its gate opens, and its
// grace is long; the next prompt waits for the cancelled launch in the
// session's line. A start over the session's id ends the cancelled launch
// as a delete would: its agent is stopped at once, the start goes on, and
// the cancelled prompt and the waiting one are answered, neither run.
TEST_F(SessionOrder, AStartOverTheIdCutsACancelledAgentsGraceShort) {
  env["QUILLVANE_DM_ACP_GRACEFUL_MS"] = "600000";
  const std::filesystem::path gate = home.path() / "gate";
  env["QV_GATE_FILE"] = gate.string();
  // The cancelled launch is held as it leaves: the waiting prompt is
  // answered by the start itself, not by the launch it would otherwise
  // have come to.
  auto out = run_harness({start(), prompt("gate late.txt written after the new start"), wait("plan"),
                          Json{{"cmd", "cancel"}, {"session_id", "s1"}},
                          prompt("write stale.txt from the waiting prompt"), seam("hold", "leave"), spawned(start()),
                          Json{{"cmd", "wait"}, {"t", "error"}, {"ms", 60000}}, seam("release", "leave"),
                          Json{{"cmd", "wait"}, {"t", "session_started"}, {"count", 2}, {"ms", 60000}},
                          Json{{"cmd", "write_file"}, {"path", gate.string()}, {"text", "open"}},
                          prompt("write fresh.txt in the new session"), wait("turn_done")},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  for (const Json& ack : out.envelopes) {
    if (ack.value("harness", "") == "wait" && ack.contains("reached")) {
      EXPECT_TRUE(ack["reached"].get<bool>()) << out.transcript();
    }
  }
  std::vector<std::string> seen;
  for (const Json& p : out.payloads()) {
    const std::string t = p.value("t", "");
    if (t == "session_started" || t == "turn_done" || t == "error") seen.push_back(t == "error" ? p.value("message", "") : t);
  }
  EXPECT_THAT(seen, ElementsAre("session_started", "session is no longer running", "session is no longer running",
                                "session_started", "turn_done"))
      << out.transcript();
  EXPECT_FALSE(std::filesystem::exists(repo.path() / "late.txt"));
  EXPECT_FALSE(std::filesystem::exists(repo.path() / "stale.txt"));
  EXPECT_TRUE(std::filesystem::exists(repo.path() / "fresh.txt"));
}

// A stored session's delete has ended it and is about to remove its record
// when a start over the same id comes: the start waits for the delete, and
// the new session's record is its own, not removed by the delete.
TEST_F(SessionOrder, AStartOverAnIdBeingDeletedWaitsForTheDelete) {
  auto out = run_harness({start(), prompt("hello"), wait("turn_done"), Json{{"cmd", "cancel"}, {"session_id", "s1"}},
                          Json{{"cmd", "wait_tasks"}, {"count", 0}}, seam("hold", "delete"),
                          spawned(Json{{"cmd", "delete"}, {"session_id", "s1"}}), seam("wait_held", "delete"),
                          spawned(start()),
                          // Bounded: the start is not to come before the delete has ended.
                          Json{{"cmd", "wait"}, {"t", "session_started"}, {"count", 2}, {"ms", 1000}},
                          seam("release", "delete"), wait("session_started", 2), prompt("write fresh.txt anew"),
                          wait("turn_done", 2), Json{{"cmd", "drain"}}},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  for (const Json& ack : out.envelopes) {
    if (ack.value("harness", "") == "wait" && ack.contains("reached")) {
      EXPECT_FALSE(ack["reached"].get<bool>()) << "the start went on during the delete\n" << out.transcript();
    }
  }
  EXPECT_TRUE(std::filesystem::exists(repo.path() / "fresh.txt"));
  const std::filesystem::path sessions = home.path() / ".quillvane" / "sessions";
  EXPECT_TRUE(std::filesystem::exists(sessions / "meta-s1.json"));
  ASSERT_TRUE(std::filesystem::exists(sessions / "log-s1.jsonl"));
  std::vector<std::string> stored;
  for (const Json& line : read_json_lines(sessions / "log-s1.jsonl")) stored.push_back(line["event"].value("t", ""));
  // Only the new session's turn: the old one's went with its record.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "user_message"), 1);
}

// A delete while the turn's end is told: while its changes are collected
// (git held there), or while its diff waits for the session's output (held
// by an attach). Nothing more of the turn reaches a client, and the prompt
// is answered instead.
TEST_F(SessionOrder, ADeleteWhileATurnEndsIsTheTurnsLastWord) {
  const test_support::GitHold git;
  git.add_to(env);
  const std::filesystem::path gate = home.path() / "gate";
  env["QV_GATE_FILE"] = gate.string();
  for (const bool diff_held : {false, true}) {
    SCOPED_TRACE(diff_held ? "the diff waits for the output" : "the changes are collected");
    std::filesystem::remove(gate);
    std::filesystem::remove(repo.path() / "ended.txt");
    std::vector<Json> script = {start(), prompt("gate ended.txt from the deleted turn"), wait("plan"),
                                Json{{"cmd", "write_file"}, {"path", git.armed_file().string()}, {"text", ""}},
                                Json{{"cmd", "write_file"}, {"path", gate.string()}, {"text", "open"}},
                                Json{{"cmd", "wait_file"}, {"path", git.held_file().string()}}};
    if (diff_held) {
      script.insert(script.end(), {seam("hold", "attach"),
                                   spawned(Json{{"cmd", "attach"}, {"client", "c2"}, {"session_id", "s1"}}),
                                   seam("wait_held", "attach"),
                                   Json{{"cmd", "write_file"}, {"path", git.release_file().string()}, {"text", ""}},
                                   Json{{"cmd", "wait_output_wanted"}, {"t", "diff"}, {"session_id", "s1"}},
                                   Json{{"cmd", "delete"}, {"session_id", "s1"}}, seam("release", "attach")});
    } else {
      script.insert(script.end(), {Json{{"cmd", "delete"}, {"session_id", "s1"}},
                                   Json{{"cmd", "write_file"}, {"path", git.release_file().string()}, {"text", ""}}});
    }
    script.insert(script.end(), {wait("error"), Json{{"cmd", "wait_tasks"}, {"count", 0}}});
    auto out = run_harness(script, env);
    ASSERT_EQ(out.exit_code, 0) << out.transcript();
    EXPECT_EQ(out.first("turn_done"), Json(nullptr)) << out.transcript();
    if (!diff_held) {
      EXPECT_EQ(out.first("diff"), Json(nullptr)) << out.transcript();
    }
    EXPECT_EQ(out.first("error"),
              (Json{{"t", "error"}, {"session_id", "s1"}, {"message", "session is no longer running"}}));
    std::filesystem::remove(git.held_file());
    std::filesystem::remove(git.release_file());
  }
}

// A delete of a stored session whose metadata, or whose log, cannot be
// removed: the delete fails and says so, and the record stays whole and
// listed; once the file can go, the delete goes through.
TEST_F(SessionOrder, ADeleteWhoseRecordCannotBeRemovedFailsAndLeavesItWhole) {
  const std::filesystem::path sessions = home.path() / ".quillvane" / "sessions";
  for (const std::string file : {"meta-s1.json", "log-s1.jsonl"}) {
    SCOPED_TRACE(file);
    std::filesystem::remove_all(home.path() / ".quillvane");
    const std::string walled = (sessions / file).string();
    const Json del{{"cmd", "rest"}, {"method", "DELETE"}, {"path", "/sessions/s1"}};
    auto out = run_harness({start(), prompt("hello"), wait("turn_done"), Json{{"cmd", "cancel"}, {"session_id", "s1"}},
                            Json{{"cmd", "wait_tasks"}, {"count", 0}}, Json{{"cmd", "wall_file"}, {"path", walled}}, del,
                            Json{{"cmd", "rest"}, {"method", "GET"}, {"path", "/sessions"}},
                            Json{{"cmd", "unwall_file"}, {"path", walled}}, Json{{"cmd", "restart"}},
                            Json{{"cmd", "rest"}, {"method", "GET"}, {"path", "/sessions"}}, del,
                            Json{{"cmd", "rest"}, {"method", "GET"}, {"path", "/sessions"}}},
                           env);
    ASSERT_EQ(out.exit_code, 0) << out.transcript();
    std::vector<Json> replies;
    for (const Json& ack : out.envelopes) {
      if (ack.value("harness", "") == "rest") replies.push_back(ack);
    }
    ASSERT_EQ(replies.size(), 5u) << out.transcript();
    EXPECT_EQ(replies[0].value("status", 0), 500) << out.transcript();
    EXPECT_EQ(replies[0]["body"].value("error", ""), "session_delete_failed") << out.transcript();
    // Listed before and after a restart, its turn whole.
    for (const std::size_t listing : {1u, 2u}) {
      ASSERT_EQ(replies[listing]["body"].size(), 1u) << out.transcript();
      EXPECT_EQ(replies[listing]["body"][0].value("id", ""), "s1");
      EXPECT_EQ(replies[listing]["body"][0].value("turn_count", 0), 1) << out.transcript();
    }
    EXPECT_EQ(replies[3].value("status", 0), 200);
    EXPECT_EQ(replies[4]["body"], Json::array());
    EXPECT_FALSE(std::filesystem::exists(sessions / "meta-s1.json"));
    EXPECT_FALSE(std::filesystem::exists(sessions / "log-s1.jsonl"));
  }
}

// After an idle suspension the agent outlives its closed input, and its
// grace is long. A prompt meanwhile waits for it in the session's line (the
// harness goes on at once), and a delete stops the agent at once: the
// prompt is answered, and no agent task is left.
TEST_F(SessionOrder, ADeleteStopsAnAgentLingeringAfterItsSuspension) {
  env["QUILLVANE_DM_ACP_IDLE_MS"] = "1";
  env["QUILLVANE_DM_ACP_GRACEFUL_MS"] = "600000";
  env["QV_IGNORE_EOF"] = "1";
  std::vector<Json> script = suspended_session();
  script.insert(script.end(), {prompt("back again"), Json{{"cmd", "delete"}, {"session_id", "s1"}},
                               Json{{"cmd", "wait_tasks"}, {"count", 0}}});
  auto out = run_harness(script, env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  EXPECT_EQ(out.ack("wait_tasks").value("tasks", 99), 0) << out.transcript();
  EXPECT_FALSE(agent_alive());
  const std::vector<Json> payloads = out.payloads();
  ASSERT_FALSE(payloads.empty());
  EXPECT_EQ(payloads.back(),
            (Json{{"t", "error"}, {"session_id", "s1"}, {"message", "session is no longer running"}}))
      << out.transcript();
}

// A launch whose agent outlives the end of its connection stops it, giving
// it time: its grace after an idle suspension (the agent outlives its
// closed input), or its time to leave after it closed its output and
// lingers (ignoring SIGTERM). The daemon stops as the launch is about to
// stop the agent (held there, then let go): the stop kills the agent, and
// its drain ends as soon as the launch has reaped it, with no agent left.
struct Teardown {
  const char* name;
  std::map<std::string, std::string> env;
  bool idle;  // suspended for idleness, else left by its agent after a turn
};

void PrintTo(const Teardown& row, std::ostream* os) { *os << row.name; }

class StopDuringTeardown : public Fixture, public ::testing::WithParamInterface<Teardown> {};

TEST_P(StopDuringTeardown, LeavesNoAgent) {
  const Teardown& row = GetParam();
  for (const auto& [name, value] : row.env) env[name] = value;
  if (env.contains("QV_MISBEHAVE")) {
    env["QUILLVANE_DM_ACP_COMMAND"] = std::string("node '") + QV_SOURCE_DIR + "/tests/agents/misbehaving_agent.mjs'";
  }
  std::vector<Json> script{seam("hold", "stop")};
  const std::vector<Json> until_gone =
      row.idle ? suspended_session()
               : std::vector<Json>{start(), prompt("one"), wait("turn_done"), Json{{"cmd", "wait_gone"}, {"session_id", "s1"}}};
  script.insert(script.end(), until_gone.begin(), until_gone.end());
  script.insert(script.end(), {seam("wait_held", "stop"), seam("release", "stop"), Json{{"cmd", "drain"}},
                               // Signal 0 asks only whether the process is there, a zombie included.
                               Json{{"cmd", "signal_agent"}, {"path", pid_file.string()}, {"signal", 0}}});
  auto out = run_harness(script, env);
  const bool left = out.ack("signal_agent").value("sent", true);
  if (left) {
    // Not past the test, though.
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  EXPECT_FALSE(left) << "the agent outlived the stop\n" << out.transcript();
  EXPECT_THAT(out.log, Not(HasSubstr("agent session tasks still running after the drain"))) << out.transcript();
  EXPECT_EQ(out.exit_code, 0) << out.transcript();
  if (row.idle) {
    EXPECT_FALSE(out.first("session_suspended").is_null()) << out.transcript();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StopDuringTeardown,
    ::testing::Values(Teardown{"idle_grace",
                               {{"QUILLVANE_DM_ACP_IDLE_MS", "1"},
                                {"QUILLVANE_DM_ACP_GRACEFUL_MS", "600000"},
                                {"QV_IGNORE_EOF", "1"}},
                               true},
                      Teardown{"departed_lingering",
                               {{"QV_MISBEHAVE", "exit_when_idle"},
                                {"QV_EXIT_STATUS", "linger"},
                                {"QV_IGNORE_TERM", "1"},
                                {"QUILLVANE_DM_ACP_SIGTERM_MS", "600000"}},
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

// A second client attaches while the session records an event; the attach
// is held at a seam with the session's output in hand, before its copy
// ("attach") or before its reply ("reply"), and the event is recorded while
// it is held: the attacher gets the event once, after its "session_state",
// and the client it took over from does not.
class AttachStep : public Fixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(AttachStep, AnEventRecordedDuringAnAttachReachesTheAttacherOnceAfterItsState) {
  const std::string held = GetParam();
  auto out = run_harness({start(), prompt("hello"), wait("turn_done"), seam("hold", held),
                          spawned(Json{{"cmd", "attach"}, {"client", "c2"}, {"session_id", "s1"}}),
                          seam("wait_held", held),
                          spawned(Json{{"cmd", "record"}, {"t", "plan"}, {"session_id", "s1"}}),
                          Json{{"cmd", "wait_output_wanted"}, {"t", "plan"}, {"session_id", "s1"}},
                          seam("release", held), wait("plan"), wait("session_state")},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  std::vector<std::string> types;
  for (const Json& p : to_client(out, "c2")) types.push_back(p.value("t", ""));
  EXPECT_THAT(types, ElementsAre("session_state", "plan")) << out.transcript();
  const Json state = out.first("session_state");
  for (const Json& e : state["history"]) EXPECT_NE(e.value("t", ""), "plan");
  for (const Json& p : to_client(out, "c1")) EXPECT_NE(p.value("t", ""), "plan") << out.transcript();
}

INSTANTIATE_TEST_SUITE_P(Seams, AttachStep, ::testing::Values("attach", "reply"));

// A client attaches while a prompt brings the stored session back, its
// launch held before it enters; the attach holds the coming launch's output
// as it answers from the record, and the launch enters and opens meanwhile.
// The attacher gets its state first, then the turn; the prompter hears that
// the session comes back, and its own message.
TEST_F(SessionOrder, AnAttachWhileTheSessionComesBackGetsItsStateBeforeTheTurn) {
  auto out = run_harness({start(), prompt("hello"), wait("turn_done"), Json{{"cmd", "cancel"}, {"session_id", "s1"}},
                          Json{{"cmd", "wait_tasks"}, {"count", 0}}, seam("hold", "launch"),
                          prompt("write back.txt from the session that came back"), seam("wait_held", "launch"),
                          seam("hold", "reply"),
                          spawned(Json{{"cmd", "attach"}, {"client", "c2"}, {"session_id", "s1"}}),
                          seam("wait_held", "reply"), seam("release", "launch"),
                          Json{{"cmd", "wait_output_wanted"}, {"t", "session_resurrected"}, {"session_id", "s1"}},
                          seam("release", "reply"), wait("turn_done", 2)},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  EXPECT_TRUE(out.ack("wait_output_wanted").value("wanted", false)) << out.transcript();
  std::vector<std::string> attacher;
  for (const Json& p : to_client(out, "c2")) attacher.push_back(p.value("t", ""));
  EXPECT_THAT(without_chunks(attacher),
              ElementsAre("session_state", "session_resurrected", "session_config_update", "user_message", "diff",
                          "turn_done"))
      << out.transcript();
  const Json state = out.first("session_state");
  EXPECT_EQ(state["history"].size(), 4u) << state;  // the first turn, as stored
  std::vector<std::string> prompter;
  for (const Json& p : to_client(out, "c1")) prompter.push_back(p.value("t", ""));
  EXPECT_THAT(std::vector<std::string>(prompter.end() - 2, prompter.end()),
              ElementsAre("session_resurrecting", "user_message"))
      << out.transcript();
}

}  // namespace
}  // namespace qv::session::testing
