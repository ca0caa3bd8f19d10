// A session's line, end to end in the harness with the session test agent:
// a prompt waits in it while a cancelled agent has its (long) grace, the
// agent ignoring the cancel until its gate file opens. What may join the
// line and what is refused, every ordering of a cancel, an interrupt and
// the agent's end around the waiting prompt, and a runner that fails.
#include <algorithm>
#include <filesystem>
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

constexpr const char* kNoLongerRunning = "session is no longer running";
constexpr const char* kAlreadyWaiting = "Session is already waiting for an agent response";

struct SessionLine : Fixture {
  std::filesystem::path gate = home.path() / "gate";

  void SetUp() override {
    Fixture::SetUp();
    env["QUILLVANE_DM_ACP_GRACEFUL_MS"] = "600000";
    env["QV_GATE_FILE"] = gate.string();
  }

  static Json cmd(const std::string& name, Json more = Json::object()) {
    Json c{{"cmd", name}, {"client", "c1"}, {"session_id", "s1"}};
    for (auto it = more.begin(); it != more.end(); ++it) c[it.key()] = it.value();
    return c;
  }
  static Json seam(const std::string& action, const std::string& name, bool fails = false) {
    Json c{{"cmd", action}, {"seam", name}, {"session_id", "s1"}};
    if (fails) c["throw"] = true;
    return c;
  }
  Json open_gate() const { return Json{{"cmd", "write_file"}, {"path", gate.string()}, {"text", "open"}}; }

  // A turn the agent holds at its gate, cancelled; then a prompt that waits
  // in the session's line for the cancelled launch to go.
  std::vector<Json> prompt_waiting() const {
    return {start(), prompt("gate first.txt from the cancelled turn"), wait("plan"), cmd("cancel"),
            prompt("write waiting.txt from the waiting prompt")};
  }

  // The error messages sent, in order.
  static std::vector<std::string> errors(const HarnessOutput& out) {
    std::vector<std::string> got;
    for (const Json& p : out.payloads()) {
      if (p.value("t", "") == "error") got.push_back(p.value("message", ""));
    }
    return got;
  }

  bool written(const std::string& name) const { return std::filesystem::exists(repo.path() / name); }

  // Whether every bounded wait of the script saw what it waited for.
  static bool waits_reached(const HarnessOutput& out) {
    return std::ranges::all_of(out.envelopes, [](const Json& ack) {
      return ack.value("harness", "") != "wait" || ack.value("reached", true);
    });
  }
};

std::string over_bounds(int messages, int bytes) {
  return "Too many messages waiting for the session: max " + std::to_string(messages) + " messages, " +
         std::to_string(bytes) + " bytes";
}

// Behind a waiting prompt, as many commands as the line's bounds take join
// it (by count, and by their bytes: 128 each besides the client's id and
// their texts); the next one is refused at once, and so is a second
// prompt. Interrupts and undos are never refused, and one of each waits:
// the first covers those after it. A cancel then answers what waited:
// nothing is left unanswered.
TEST_F(SessionLine, WhatWaitsIsBoundedAndEveryMessageIsAnswered) {
  const std::string value(100, 'v');
  const int option_bytes = 128 + 2 + 5 + 100;  // "c1", "model", the value
  struct Row {
    const char* what;
    int messages;
    int bytes;
    Json command;
  };
  const Row rows[] = {
      {"by count", 2, 1 << 20, cmd("set_mode", {{"mode_id", "code"}})},
      {"by bytes", 100, 2 * option_bytes, cmd("set_config_option", {{"config_id", "model"}, {"value", value}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The row before opened the gate: closed again, the turn waits for the cancel.
    std::filesystem::remove(gate);
    env["QUILLVANE_DM_SESSION_LINE_MESSAGES"] = std::to_string(row.messages);
    env["QUILLVANE_DM_SESSION_LINE_BYTES"] = std::to_string(row.bytes);
    std::vector<Json> script = prompt_waiting();
    script.insert(script.end(), {row.command, row.command, row.command, prompt("a second waiting prompt")});
    for (int i = 0; i < 20; ++i) script.insert(script.end(), {cmd("interrupt"), cmd("reject")});
    script.insert(script.end(), {cmd("waiting_bounds"), cmd("cancel"), open_gate(), wait("turn_done"),
                                 Json{{"cmd", "wait_tasks"}, {"count", 0}}});
    auto out = run_harness(script, env);
    ASSERT_EQ(out.exit_code, 0) << out.transcript();
    const std::string refused = over_bounds(row.messages, row.bytes);
    EXPECT_THAT(errors(out), ElementsAre(refused, kAlreadyWaiting, kNoLongerRunning, kNoLongerRunning,
                                         kNoLongerRunning))
        << out.transcript();
    // The prompt, the two commands, one interrupt and one undo.
    EXPECT_EQ(out.ack("waiting_bounds")["line"], 5) << out.transcript();
    EXPECT_EQ(out.ack("waiting_bounds")["session_messages"], 2) << out.transcript();
    EXPECT_FALSE(written("waiting.txt"));
    EXPECT_THAT(methods(), ::testing::Not(::testing::Contains("session/set_mode")));
    EXPECT_THAT(methods(), ::testing::Not(::testing::Contains("session/set_config_option")));
    std::filesystem::remove(call_log);
  }
}

// Each order of a second cancel, an interrupt and the cancelled agent's
// end (its launch held as it leaves, or not) around the waiting prompt.
// Whatever the order, the session is not wedged: a prompt afterwards runs
// to its end, no launch is left, and a prompt that a cancel answered never
// runs.
TEST_F(SessionLine, NoOrderingAroundAWaitingPromptWedgesTheSession) {
  const std::vector<std::vector<std::string>> orders = {
      {"cancel", "interrupt", "end"}, {"cancel", "end", "interrupt"}, {"interrupt", "cancel", "end"},
      {"interrupt", "end", "cancel"}, {"end", "cancel", "interrupt"}, {"end", "interrupt", "cancel"},
      {"leaving", "cancel", "left"},  {"leaving", "interrupt", "left"}, {"leaving", "left", "cancel"},
  };
  for (const auto& order : orders) {
    const std::string name = order[0] + "," + order[1] + "," + order[2];
    SCOPED_TRACE(name);
    std::filesystem::remove(gate);
    std::filesystem::remove(repo.path() / "waiting.txt");
    std::filesystem::remove(repo.path() / "after.txt");
    std::vector<Json> script = prompt_waiting();
    // Whether the cancelled launch has gone, and whether a cancel came first.
    bool left = false;
    bool cancelled_first = false;
    // Once the cancelled launch has gone, a prompt still waiting brings the
    // session back and runs: its end is waited for before the next step.
    const auto launch_gone = [&] {
      left = true;
      script.push_back(Json{{"cmd", "wait"}, {"t", "turn_done"}, {"count", cancelled_first ? 1 : 2}, {"ms", 60000}});
    };
    for (const std::string& step : order) {
      if (step == "cancel") {
        cancelled_first = cancelled_first || !left;
        script.push_back(cmd("cancel"));
      } else if (step == "interrupt") {
        script.push_back(cmd("interrupt"));
      } else if (step == "end") {
        script.push_back(open_gate());
        launch_gone();
      } else if (step == "leaving") {
        // The agent has ended its turn; its launch waits to leave.
        script.insert(script.end(), {seam("hold", "leave"), open_gate(), wait("turn_done"), seam("wait_held", "leave")});
      } else {
        script.push_back(seam("release", "leave"));
        launch_gone();
      }
    }
    script.insert(script.end(),
                  {prompt("write after.txt from a later prompt"),
                   Json{{"cmd", "wait"}, {"t", "turn_done"}, {"count", cancelled_first ? 2 : 3}, {"ms", 60000}},
                   Json{{"cmd", "drain"}}, Json{{"cmd", "wait_tasks"}, {"count", 0}}});
    auto out = run_harness(script, env);
    ASSERT_EQ(out.exit_code, 0) << out.transcript();
    EXPECT_TRUE(waits_reached(out)) << out.transcript();
    EXPECT_TRUE(written("after.txt")) << out.transcript();
    EXPECT_EQ(out.ack("wait_tasks").value("tasks", 99), 0);
    if (cancelled_first) {
      EXPECT_FALSE(written("waiting.txt")) << out.transcript();
      EXPECT_THAT(errors(out), ElementsAre(kNoLongerRunning)) << out.transcript();
    } else {
      EXPECT_TRUE(written("waiting.txt")) << out.transcript();
    }
  }
}

// The line's runner fails once it has taken the waiting prompt out and
// registered the launch that would bring the session back: the prompt is
// answered, that launch let go, and a later prompt brings the session back.
TEST_F(SessionLine, ARunnerThatFailsAnswersWhatItHeldAndLaterPromptsRun) {
  std::vector<Json> script = prompt_waiting();
  script.insert(script.end(), {seam("hold", "line", true), open_gate(), wait("turn_done"), seam("wait_held", "line"),
                               seam("release", "line"), wait("error"), prompt("write after.txt from a later prompt"),
                               Json{{"cmd", "wait"}, {"t", "turn_done"}, {"count", 2}, {"ms", 60000}}});
  auto out = run_harness(script, env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  EXPECT_THAT(errors(out), ElementsAre(kNoLongerRunning)) << out.transcript();
  EXPECT_TRUE(waits_reached(out)) << out.transcript();
  EXPECT_FALSE(written("waiting.txt"));
  EXPECT_TRUE(written("after.txt")) << out.transcript();
}

}  // namespace
}  // namespace qv::session::testing
