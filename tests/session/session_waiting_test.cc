// What a session holds for later, end to end in the harness with the
// session test agent, each ordering forced through a seam: an undo goes
// before an end sent after it, whether it waits in the session's line or is
// in its runner's hand; what waits, in the line or in the driver's queue,
// is bounded per session and per device, whichever of its connections sent
// it, and what is carried out at once holds nothing (an interrupt or an
// undo is never refused); a command moves the session's messages to its
// client, and of the messages that move them the one sent last decides; a
// turn cut by a delete right after the agent's answer says nothing more; a
// start over an id queued behind a delete's end waits for the delete; a
// prompt handed back to the line by a launch that lost its agent counts
// against its device again.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.h"
#include "session/flow_fixture.h"
#include "session/harness_run.h"

namespace qv::session::testing {
namespace {

using json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kCutShort = "session is no longer running";

struct SessionWaiting : Fixture {
  std::filesystem::path gate = home.path() / "gate";
  std::filesystem::path readme = repo.path() / "README.md";

  void SetUp() override {
    Fixture::SetUp();
    env["QV_GATE_FILE"] = gate.string();
  }

  static Json cmd(const std::string& name, Json more = Json::object(), const std::string& client = "c1") {
    Json c{{"cmd", name}, {"client", client}, {"session_id", "s1"}};
    for (auto it = more.begin(); it != more.end(); ++it) c[it.key()] = it.value();
    return c;
  }
  static Json seam(const std::string& action, const std::string& name, const std::string& id = "s1") {
    return Json{{"cmd", action}, {"seam", name}, {"session_id", id}};
  }
  static Json spawned(Json command) { return Json{{"cmd", "spawn"}, {"command", std::move(command)}}; }
  Json open_gate() const { return Json{{"cmd", "write_file"}, {"path", gate.string()}, {"text", "open"}}; }

  static std::vector<std::string> errors(const HarnessOutput& out) {
    std::vector<std::string> got;
    for (const Json& p : out.payloads()) {
      if (p.value("t", "") == "error") got.push_back(p.value("message", ""));
    }
    return got;
  }

  // The client each message of type `t` went to, in order.
  static std::vector<std::string> receivers(const HarnessOutput& out, const std::string& t) {
    std::vector<std::string> got;
    for (const Json& e : out.envelopes) {
      if (e.value("type", "") == "daemon_message" && e["payload"].value("t", "") == t) {
        got.push_back(e.value("target_client_id", ""));
      }
    }
    return got;
  }
};

// A turn rewrites the committed README.md and creates made.txt; the phone
// undoes it and right behind the undo ends the session: a delete, a cancel
// of each kind, a start over its id. The undo waits in the session's line
// (its runner held before it looks), or is in the runner's hand (held
// before it puts the files back). Either way the files are as committed
// when the end answers, and the undo itself is answered with nothing.
TEST_F(SessionWaiting, AnUndoGoesBeforeAnEndSentAfterIt) {
  struct End {
    const char* name;
    Json command;
  };
  const End ends[] = {
      {"delete", Json{{"cmd", "delete"}}},
      {"cancel", Json{{"cmd", "cancel"}}},
      {"cancel without keeping", Json{{"cmd", "cancel"}, {"persist", false}}},
      {"start over the id", start()},
  };
  for (const bool in_hand : {false, true}) {
    for (const End& end : ends) {
      SCOPED_TRACE(std::string(end.name) + (in_hand ? ", the undo in hand" : ", the undo in the line"));
      std::filesystem::remove(call_log);
      std::filesystem::remove(repo.path() / "made.txt");
      // In the runner's hand: taken out, held before it is carried out. In
      // the line: the runner held before it looks at it.
      const char* held = in_hand ? "line" : "head";
      std::vector<Json> script{start(), prompt("write-both README.md made.txt rewritten by the turn"),
                               wait("turn_done"), seam("hold", held), cmd("reject"), seam("wait_held", held)};
      Json ending = end.command;
      ending["session_id"] = "s1";
      ending["client"] = "c1";
      ending["read"] = readme.string();
      const bool holds_lock = end.command.value("cmd", "") != "start";
      // The end looks at the line while the runner holds what it took.
      if (holds_lock) script.push_back(seam("hold", "ending"));
      script.push_back(spawned(ending));
      if (holds_lock) script.insert(script.end(), {seam("wait_held", "ending"), seam("release", "ending")});
      script.insert(script.end(), {seam("release", held), Json{{"cmd", "wait_spawned"}}, Json{{"cmd", "drain"}},
                                   Json{{"cmd", "wait_tasks"}, {"count", 0}}});
      auto out = run_harness(script, env);
      ASSERT_EQ(out.exit_code, 0) << out.transcript();
      ASSERT_FALSE(out.first("diff").is_null()) << out.transcript();
      const std::vector<Json> answered = out.acks(ending.value("cmd", ""));
      ASSERT_FALSE(answered.empty()) << out.transcript();
      EXPECT_EQ(answered.back().value("read", ""), "readme\n") << out.transcript();
      EXPECT_FALSE(std::filesystem::exists(repo.path() / "made.txt")) << out.transcript();
      EXPECT_THAT(errors(out), IsEmpty()) << out.transcript();
      // As committed, for the next end.
      std::ofstream(readme, std::ios::trunc) << "readme\n";
    }
  }
}

// While a turn runs (nothing waits in the line), set_modes go to the
// driver's queue; the session's bound counts them there: past it, the next
// is refused at once, and once the driver has taken those it held, the
// session holds nothing more.
TEST_F(SessionWaiting, CommandsQueuedToARunningTurnAreBounded) {
  env["QUILLVANE_DM_SESSION_LINE_MESSAGES"] = "2";
  const Json mode = cmd("set_mode", {{"mode_id", "code"}});
  auto out = run_harness({start(), prompt("gate held.txt from the running turn"), wait("plan"), mode, mode, mode,
                          cmd("waiting_bounds"), open_gate(), wait("turn_done"), wait("session_mode_update", 2),
                          cmd("waiting_bounds")},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  EXPECT_THAT(errors(out), ElementsAre("Too many messages waiting for the session: max 2 messages, 1048576 bytes"))
      << out.transcript();
  const std::vector<Json> counted = out.acks("waiting_bounds");
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[0]["session_messages"], 2) << out.transcript();
  EXPECT_EQ(counted[1]["session_messages"], 0) << out.transcript();
  EXPECT_EQ(counted[1]["device_bytes"], 0) << out.transcript();
}

// Four stored sessions of one device, each with a prompt that brings it
// back waiting on the agent's session/load, sent on one connection or each
// on a connection of its own (an app that reconnects): the device's bound
// takes three of them; the fourth, and a command behind them, are refused
// at once, while another device's prompt is taken. Once the sessions are
// back, the device holds nothing.
TEST_F(SessionWaiting, WhatOneDeviceHasWaitingAcrossSessionsIsBounded) {
  const std::string text(100000, 'p');
  const std::size_t one = 128 + 2 + text.size();
  env["QUILLVANE_DM_DEVICE_WAITING_BYTES"] = std::to_string(3 * one + 100);
  env["QV_CAPS"] = "load";
  const std::filesystem::path load_gate = home.path() / "load-gate";
  env["QV_LOAD_GATE_FILE"] = load_gate.string();
  const std::string ids[] = {"s1", "s2", "s3", "s4"};
  for (const bool reconnecting : {false, true}) {
    SCOPED_TRACE(reconnecting ? "a connection each" : "one connection");
    std::filesystem::remove(load_gate);
    std::vector<Json> script;
    for (const std::string& id : ids) {
      script.push_back(Json{{"cmd", "seed"}, {"session_id", id}, {"turns", 1}, {"cwd", repo.path().string()},
                            {"acp_session_id", "acp-" + id}});
    }
    std::vector<std::string> clients;
    for (const std::string& id : ids) {
      Json p = prompt(text, id);
      p["client"] = reconnecting ? "p" + id.substr(1) : "c1";
      p["device"] = "phone";
      clients.push_back(p["client"]);
      script.push_back(p);
    }
    Json mode = cmd("set_mode", {{"mode_id", "code"}, {"device", "phone"}}, reconnecting ? "c9" : "c1");
    Json other = prompt("from the other device", "s4");
    other["client"] = "c2";
    Json counted = cmd("waiting_bounds", {{"device", "phone"}});
    script.insert(script.end(), {mode, other, counted,
                                 Json{{"cmd", "write_file"}, {"path", load_gate.string()}, {"text", "go"}},
                                 wait("turn_done", 4), counted});
    auto out = run_harness(script, env);
    ASSERT_EQ(out.exit_code, 0) << out.transcript();
    const std::string refused =
        "Too much waiting for this device's sessions: max " + std::to_string(3 * one + 100) + " bytes";
    EXPECT_THAT(errors(out), ElementsAre(refused, refused)) << out.transcript();
    const std::vector<Json> bounds = out.acks("waiting_bounds");
    ASSERT_EQ(bounds.size(), 2u);
    EXPECT_EQ(bounds[0]["device_bytes"], 3 * one) << out.transcript();
    EXPECT_EQ(bounds[1]["device_bytes"], 0) << out.transcript();
    EXPECT_THAT(receivers(out, "turn_done"), ::testing::UnorderedElementsAre(clients[0], clients[1], clients[2], "c2"))
        << out.transcript();
  }
}

// A turn writes made.txt and then runs until it is stopped; a second
// connection of the device sends as many set_modes as the session may hold
// (they wait for the turn's end, in the driver's queue). The first
// connection's interrupt is carried out at once, holding nothing, and the
// turn ends; its undo then puts the folder back as it was (made.txt gone),
// and a second one right behind it finds nothing left. Nothing is refused.
TEST_F(SessionWaiting, TheStopButtonAndTheUndoAreNeverRefusedWhileCommandsWait) {
  std::vector<Json> script{start(), prompt("hold-write made.txt made by the held turn"), wait("plan")};
  for (int i = 0; i < 32; ++i) script.push_back(cmd("set_mode", {{"mode_id", "code"}, {"device", "phone"}}, "c2"));
  script.insert(script.end(),
                {cmd("waiting_bounds", {{"device", "phone"}}, "c2"), cmd("interrupt", {{"device", "phone"}}),
                 Json{{"cmd", "wait"}, {"t", "turn_done"}, {"ms", 60000}}, cmd("reject", {{"device", "phone"}}),
                 cmd("reject", {{"device", "phone"}}), cmd("wait_no_line"),
                 Json{{"cmd", "wait"}, {"t", "session_mode_update"}, {"count", 32}, {"ms", 60000}}});
  auto out = run_harness(script, env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  EXPECT_EQ(out.ack("waiting_bounds")["session_messages"], 32) << out.transcript();
  const std::vector<Json> waits = out.acks("wait");
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[1].value("reached", false), true) << "the turn ran on after the interrupt" << out.transcript();
  EXPECT_EQ(waits[2].value("reached", false), true) << out.transcript();
  EXPECT_EQ(out.ack("wait_no_line").value("none", false), true) << out.transcript();
  EXPECT_FALSE(std::filesystem::exists(repo.path() / "made.txt")) << "the undo was not carried out";
  EXPECT_THAT(errors(out), IsEmpty()) << out.transcript();
}

// With the device's bound and the session's far below the message, a
// prompt and then a set_mode to an idle session are carried out at once and
// hold nothing; only one that waits is refused: a second prompt's set_mode
// sent while the first turn runs.
TEST_F(SessionWaiting, WhatIsCarriedOutAtOnceHoldsNothing) {
  env["QUILLVANE_DM_DEVICE_WAITING_BYTES"] = "1000";
  env["QUILLVANE_DM_SESSION_LINE_BYTES"] = "1000";
  const std::string big(4000, 'b');
  auto out = run_harness({start(), wait("session_started"), prompt("write big.txt " + big), wait("turn_done"),
                          cmd("set_mode", {{"mode_id", big}}), wait("session_mode_update"),
                          prompt("gate later.txt from the running turn"), wait("plan"),
                          cmd("set_mode", {{"mode_id", big}}), open_gate(), wait("turn_done", 2),
                          cmd("waiting_bounds")},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  const std::string refused = "Too much waiting for this device's sessions: max 1000 bytes";
  EXPECT_THAT(errors(out), ElementsAre(refused)) << out.transcript();
  std::ifstream written(repo.path() / "big.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), big);
  EXPECT_EQ(out.ack("waiting_bounds")["device_bytes"], 0) << out.transcript();
}

// Of the messages that move a session's turn to their connection, the one
// sent last decides, whatever the order they are carried out in. A prompt
// of the first phone (c1) brings a stored session back (its launch held as
// it enters), or waits out a cancelled agent's grace; the second phone's
// set_mode, sent next, waits in the session's line; the first phone then
// attaches. The set_mode, carried out after the attach, answers its own
// phone, and the turn goes to the first.
TEST_F(SessionWaiting, TheTurnGoesToTheConnectionThatMovedItLast) {
  env["QV_CAPS"] = "load";
  env["QUILLVANE_DM_ACP_GRACEFUL_MS"] = "600000";
  const std::filesystem::path load_gate = home.path() / "load-gate";
  env["QV_LOAD_GATE_FILE"] = load_gate.string();
  const Json mode = cmd("set_mode", {{"mode_id", "code"}}, "c2");
  const Json attach = cmd("attach");
  struct Row {
    const char* name;
    std::vector<Json> script;  // until the three wait (the first two in the line), and the session may come back
  };
  const Row rows[] = {
      {"coming back",
       {Json{{"cmd", "seed"}, {"session_id", "s1"}, {"turns", 1}, {"cwd", repo.path().string()},
             {"acp_session_id", "acp-s1"}},
        seam("hold", "launch"), prompt("write back.txt from the revival"), seam("wait_held", "launch"), mode, attach,
        seam("release", "launch")}},
      {"in a cancelled agent's grace",
       {start(), prompt("gate first.txt from the cancelled turn"), wait("plan"), cmd("cancel"),
        prompt("write back.txt from the waiting prompt"), mode, attach, open_gate()}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(gate);
    std::filesystem::remove(load_gate);
    std::filesystem::remove(repo.path() / "back.txt");
    std::vector<Json> script = row.script;
    script.insert(script.end(), {cmd("wait_no_line"), Json{{"cmd", "write_file"}, {"path", load_gate.string()}, {"text", "go"}},
                                 Json{{"cmd", "wait_file"}, {"path", (repo.path() / "back.txt").string()}},
                                 wait("session_mode_update"), cmd("cancel"), Json{{"cmd", "wait_tasks"}, {"count", 0}}});
    auto out = run_harness(script, env);
    ASSERT_EQ(out.exit_code, 0) << out.transcript();
    EXPECT_EQ(out.ack("wait_no_line").value("none", false), true) << out.transcript();
    std::vector<std::string> turn = receivers(out, "turn_done");
    ASSERT_FALSE(turn.empty()) << out.transcript();
    EXPECT_EQ(turn.back(), "c1") << out.transcript();
    EXPECT_THAT(receivers(out, "diff"), ::testing::Each("c1")) << out.transcript();
    EXPECT_THAT(receivers(out, "session_mode_update"), ElementsAre("c2")) << out.transcript();
    EXPECT_THAT(errors(out), IsEmpty()) << out.transcript();
  }
}

// A second client's set_mode, set_config_option or set_live_preview while
// the first client's turn runs: the rest of the turn goes to the second.
TEST_F(SessionWaiting, ACommandMovesTheRestOfTheTurnToItsClient) {
  const Json commands[] = {
      cmd("set_mode", {{"mode_id", "code"}}, "c2"),
      cmd("set_config_option", {{"config_id", "effort"}, {"value", "high"}}, "c2"),
      Json{{"cmd", "client"},
           {"client", "c2"},
           {"gate", false},
           {"msg", {{"t", "set_live_preview"}, {"session_id", "s1"}, {"enabled", false}, {"port", 3999}}}},
  };
  for (const Json& command : commands) {
    SCOPED_TRACE(command.dump());
    std::filesystem::remove(gate);
    std::filesystem::remove(repo.path() / "moved.txt");
    auto out = run_harness({start(), prompt("gate moved.txt from the first client's turn"), wait("plan"), command,
                            open_gate(), wait("turn_done")},
                           env);
    ASSERT_EQ(out.exit_code, 0) << out.transcript();
    EXPECT_THAT(receivers(out, "plan"), ElementsAre("c1")) << out.transcript();
    EXPECT_THAT(receivers(out, "diff"), ElementsAre("c2")) << out.transcript();
    EXPECT_THAT(receivers(out, "turn_done"), ElementsAre("c2")) << out.transcript();
  }
}

// The agent answers the prompt (with text still held back, or with an
// error) and a delete comes right then, before the driver looks again: the
// turn says nothing more, and its prompt is answered as cut short.
TEST_F(SessionWaiting, ADeleteRightAfterTheAgentsAnswerIsTheTurnsLastWord) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "answered with an error" : "answered");
    std::filesystem::remove(call_log);
    env["QUILLVANE_DM_CHUNK_FLUSH_MS"] = "600000";
    if (fails) env["QV_FAIL"] = "session/prompt";
    auto out = run_harness({start(), seam("hold", "answered"), prompt("write answered.txt from the turn"),
                            seam("wait_held", "answered"), cmd("delete"), seam("release", "answered"),
                            Json{{"cmd", "wait_tasks"}, {"count", 0}}},
                           env);
    env.erase("QV_FAIL");
    ASSERT_EQ(out.exit_code, 0) << out.transcript();
    EXPECT_TRUE(out.first("chunk").is_null()) << out.transcript();
    EXPECT_TRUE(out.first("diff").is_null()) << out.transcript();
    EXPECT_TRUE(out.first("turn_done").is_null()) << out.transcript();
    EXPECT_THAT(errors(out), ElementsAre(kCutShort)) << out.transcript();
  }
}

// A stored session's delete holds the live sessions' lock, the session
// ended, when a start over the id comes and waits for that lock: the start
// sees the delete, registers no launch while the delete goes on, and the
// new session runs once the delete is done.
TEST_F(SessionWaiting, AStartQueuedBehindADeletesEndWaitsForTheDelete) {
  auto out = run_harness({start(), prompt("hello"), wait("turn_done"), cmd("cancel"),
                          Json{{"cmd", "wait_tasks"}, {"count", 0}}, seam("hold", "ending"), seam("hold", "delete"),
                          spawned(cmd("delete")), seam("wait_held", "ending"), spawned(start()),
                          Json{{"cmd", "wait_lock_waiters"}}, seam("release", "ending"), seam("wait_held", "delete"),
                          cmd("launching"), seam("release", "delete"),
                          Json{{"cmd", "wait"}, {"t", "session_started"}, {"count", 2}, {"ms", 60000}},
                          prompt("write again.txt from the new session"), wait("turn_done", 2)},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  EXPECT_EQ(out.ack("wait_lock_waiters").value("waiting", false), true) << out.transcript();
  EXPECT_EQ(out.ack("launching").value("launch", true), false) << out.transcript();
  EXPECT_TRUE(std::filesystem::exists(repo.path() / "again.txt")) << out.transcript();
}

// The agent closes its input in the first turn, so the next prompt, which
// its driver took, never reaches it: the launch hands it back to the
// session's line, where it waits (its runner held before it brings the
// session back) as a prompt sent then would: counted against its device.
// Once its turn has run, the device holds nothing.
TEST_F(SessionWaiting, APromptHandedBackToTheLineCountsAgainstItsDevice) {
  env["QUILLVANE_DM_ACP_COMMAND"] = std::string("node '") + QV_SOURCE_DIR + "/tests/agents/misbehaving_agent.mjs'";
  env["QV_MISBEHAVE"] = "close_stdin_in_prompt";
  env["QV_ONCE_FILE"] = (home.path() / "closed").string();
  const std::string text(100000, 'p');
  const std::size_t one = 128 + 2 + text.size();
  auto out = run_harness({start(), wait("session_started"), prompt("one"), wait("turn_done"), seam("hold", "line"),
                          prompt(text), seam("wait_held", "line"), cmd("waiting_bounds"), seam("release", "line"),
                          Json{{"cmd", "wait"}, {"t", "turn_done"}, {"count", 2}, {"ms", 60000}},
                          cmd("waiting_bounds")},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  EXPECT_FALSE(out.first("session_resurrecting").is_null()) << out.transcript();
  const std::vector<Json> counted = out.acks("waiting_bounds");
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[0]["device_bytes"], one) << out.transcript();
  EXPECT_EQ(counted[1]["device_bytes"], 0) << out.transcript();
  EXPECT_THAT(errors(out), IsEmpty()) << out.transcript();
}

}  // namespace
}  // namespace qv::session::testing
