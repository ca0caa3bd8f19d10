// What a client was sent survives the daemon: a stop during a turn, a crash
// during a long turn, and a restore whose agent replays the conversation
// leave the stored history exactly as the client saw it.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.h"
#include "json/writer.h"
#include "session/flow_fixture.h"
#include "session/harness_run.h"

namespace qv::session::testing {
namespace {

using json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct DurableHistory : Fixture {
  std::filesystem::path sessions_dir() const { return home.path() / ".quillvane" / "sessions"; }

  static Json attach() {
    return Json{{"cmd", "attach"}, {"client", "c2"}, {"session_id", "s1"}, {"supports_binary_history", false}};
  }
  static Json restart() { return Json{{"cmd", "restart"}}; }
  // Waits until the log on disk holds `count` events; says how many it holds.
  static Json stored(std::uint64_t count) {
    return Json{{"cmd", "wait_stored"}, {"session_id", "s1"}, {"count", count}};
  }

  // The events of the log on disk, in order.
  std::vector<Json> logged_events() const {
    std::vector<Json> out;
    for (const Json& line : read_json_lines(sessions_dir() / "log-s1.jsonl")) out.push_back(line["event"]);
    return out;
  }
};

// The payloads sent to c1 that a history holds: every one but the session's
// control messages and errors.
std::vector<Json> history_events_sent(const HarnessOutput& out) {
  std::vector<Json> sent;
  for (const Json& e : out.envelopes) {
    if (e.value("type", "") != "daemon_message" || e.value("target_client_id", "") != "c1") continue;
    const std::string t = e["payload"].value("t", "");
    if (t.starts_with("session_") || t == "error") continue;
    sent.push_back(e["payload"]);
  }
  return sent;
}

// Adjacent chunks of one kind as one: how they were cut into frames depends
// on timing, what they say does not.
std::vector<Json> merge_chunks(const std::vector<Json>& events) {
  std::vector<Json> out;
  for (const Json& e : events) {
    if (e.value("t", "") == "chunk" && !out.empty() && out.back().value("t", "") == "chunk" &&
        out.back()["kind"] == e["kind"]) {
      out.back()["data"] = out.back()["data"].get<std::string>() + e["data"].get<std::string>();
      continue;
    }
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> types_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(e.value("t", ""));
  return out;
}

TEST_F(DurableHistory, AStopDuringATurnStoresEverythingTheClientWasSentAsAnOpenTurn) {
  auto out = run_harness({start(), prompt("busy"), wait("permission_request"), restart(), attach()}, env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  const std::vector<Json> sent = merge_chunks(history_events_sent(out));
  EXPECT_THAT(types_of(sent), ElementsAre("user_message", "chunk", "chunk", "tool_call", "permission_request"))
      << out.transcript();

  Json state = out.first("session_state");
  ASSERT_FALSE(state.is_null()) << out.transcript();
  EXPECT_EQ(Json(merge_chunks(state["history"].get<std::vector<Json>>())), Json(sent));
  // No turn_done: the turn the stop cut short is still open.
  EXPECT_EQ(state["session"]["status"], "suspended");
  EXPECT_EQ(state["session"]["turn_count"], 1);
}

TEST_F(DurableHistory, ARunningTurnReachesTheDiskWithoutEndingSoACrashLosesAtMostOneInterval) {
  env["QUILLVANE_DM_TURN_PERSIST_MS"] = "20";
  // 200 chunks, then the turn goes on without a word: the user message and
  // the 200 pieces reach the disk at the next periodic write.
  auto crashed = run_harness({start(), prompt("stream 200"), wait("plan"),
                              stored(202), Json{{"cmd", "crash"}}},
                             env);
  ASSERT_EQ(crashed.signal, SIGKILL) << crashed.transcript();
  const std::vector<Json> sent = merge_chunks(history_events_sent(crashed));
  EXPECT_THAT(types_of(sent), ElementsAre("user_message", "chunk", "plan")) << crashed.transcript();

  auto after = run_harness({attach()}, env);
  ASSERT_EQ(after.exit_code, 0) << after.transcript();
  Json state = after.first("session_state");
  ASSERT_FALSE(state.is_null()) << after.transcript();
  EXPECT_EQ(Json(merge_chunks(state["history"].get<std::vector<Json>>())), Json(sent));
  EXPECT_EQ(logged_events().size(), 202u);
}

TEST_F(DurableHistory, WithoutThePeriodicWriteARunningTurnStaysOffTheDiskUntilTheStop) {
  // An interval longer than the test: the log holds the user message alone
  // while the turn runs, and the stop writes the rest.
  env["QUILLVANE_DM_TURN_PERSIST_MS"] = "86400000";
  auto out = run_harness({start(), prompt("stream 20"), wait("plan"), stored(0), Json{{"cmd", "drain"}}, stored(0)},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  std::vector<std::uint64_t> counts;
  for (const Json& e : out.envelopes) {
    if (e.value("harness", "") == "wait_stored") counts.push_back(e["stored"]);
  }
  EXPECT_THAT(counts, ElementsAre(1u, 22u)) << out.transcript();
  EXPECT_EQ(logged_events().size(), 22u);
}

// A restored session whose agent replays the conversation while the session
// opens: neither the next turn's messages nor the history hold a replayed
// update, whichever way the session was opened.
struct Replay {
  const char* caps;
  const char* replaying;
  const char* mode;
};

class RestoreReplay : public DurableHistory, public ::testing::WithParamInterface<Replay> {};

TEST_P(RestoreReplay, UpdatesSentWhileTheSessionOpensAreDroppedAndCounted) {
  const Replay& r = GetParam();
  env["QV_CAPS"] = r.caps;
  env["QUILLVANE_DM_ACP_IDLE_MS"] = "1";
  env["QUILLVANE_DM_ACP_GRACEFUL_MS"] = "0";
  env["QUILLVANE_LOG"] = "quillvane::session=debug";
  const std::string replay_file = (home.path() / "replay").string();
  env["QV_REPLAY_FILE"] = replay_file;
  std::vector<Json> script = suspended_session();
  script.push_back(Json{{"cmd", "write_file"}, {"path", replay_file}, {"text", r.replaying}});
  script.push_back(prompt("again"));
  script.push_back(wait("turn_done", 2));
  script.push_back(attach());
  auto out = run_harness(script, env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  EXPECT_EQ(out.first("session_resurrected")["mode"], r.mode) << out.transcript();

  // After the resurrection the client hears only the new turn.
  std::vector<Json> all = history_events_sent(out);
  auto again = std::find_if(all.begin(), all.end(), [](const Json& e) { return e.value("text", "") == "again"; });
  ASSERT_NE(again, all.end()) << out.transcript();
  std::vector<Json> second_turn(again, all.end());
  EXPECT_THAT(types_of(merge_chunks(second_turn)), ElementsAre("user_message", "chunk", "chunk", "turn_done"))
      << out.transcript();
  EXPECT_EQ(second_turn.front()["text"], "again");
  for (const Json& p : out.payloads()) {
    EXPECT_EQ(json::dump(p).find("Hello again!"), std::string::npos) << json::dump(p);
  }

  Json state = out.first("session_state");
  ASSERT_FALSE(state.is_null()) << out.transcript();
  EXPECT_EQ(Json(merge_chunks(state["history"].get<std::vector<Json>>())), Json(merge_chunks(all)));
  EXPECT_THAT(out.log, HasSubstr("session updates dropped while opening session_id=s1 dropped=4"));
  // The command list the agent announced while opening is kept, unannounced.
  EXPECT_EQ(state["session"]["available_commands"][0]["name"], "replayed") << json::dump(state["session"]);
  EXPECT_TRUE(out.first("session_available_commands_update").is_null());
}

INSTANTIATE_TEST_SUITE_P(EveryWayOfOpening, RestoreReplay,
                         ::testing::Values(Replay{"load", "session/load", "native_load"},
                                           Replay{"resume", "session/resume", "native_resume"},
                                           Replay{"", "session/new", "fallback_context"}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace qv::session::testing
