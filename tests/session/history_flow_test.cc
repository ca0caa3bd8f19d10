// End-to-end runs of what outlives a live session: records written through a
// daemon stop, resurrection by a prompt, attach and history paging, ending.
#include <filesystem>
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

struct HistoryFlow : Fixture {
  std::filesystem::path sessions_dir() const { return home.path() / ".quillvane" / "sessions"; }

  Json seed(int turns, const std::string& id = "s1") const {
    return Json{{"cmd", "seed"}, {"session_id", id}, {"turns", turns}, {"cwd", repo.path().string()}};
  }
  static Json attach(bool binary = false, const std::string& client = "c1") {
    return Json{{"cmd", "attach"}, {"client", client}, {"session_id", "s1"}, {"supports_binary_history", binary}};
  }
  static Json load_history(std::uint64_t before) {
    return Json{{"cmd", "load_history"}, {"client", "c1"}, {"session_id", "s1"}, {"before", before}};
  }
};

std::vector<std::string> user_texts(const Json& history) {
  std::vector<std::string> out;
  for (const auto& e : history) {
    if (e.value("t", "") == "user_message") out.push_back(e["text"]);
  }
  return out;
}

// A page keeps to the caps: whole turns, at most 1200 events and 245760 bytes.
void expect_within_caps(const Json& reply) {
  const Json& history = reply["history"];
  std::size_t turns = 0;
  for (const auto& e : history) turns += e.value("t", "") == "user_message";
  EXPECT_LE(turns, 4u);
  EXPECT_LE(history.size(), 1200u);
  EXPECT_LE(json::dump(history).size(), 245760u);
}

TEST_F(HistoryFlow, APromptAfterADaemonRestartResurrectsAndContinuesTheSameHistory) {
  auto out = run_harness({start(), prompt("first"), wait("turn_done"), Json{{"cmd", "restart"}}, prompt("second"),
                          wait("turn_done", 2), attach()},
                         env);
  ASSERT_EQ(out.exit_code, 0);
  EXPECT_THAT(without_chunks(out.types()),
              ElementsAre("session_started", "session_config_update", "user_message", "turn_done",
                          "session_resurrecting", "session_resurrected", "session_config_update", "user_message",
                          "turn_done", "session_state"));
  Json state = out.first("session_state");
  EXPECT_THAT(user_texts(state["history"]), ElementsAre("first", "second"));
  EXPECT_EQ(state["session"]["turn_count"], 2);
  EXPECT_EQ(state["session"]["status"], "active");
  EXPECT_EQ(state["session"]["live_preview"]["status"], "stopped");
  // Both turns are in the one event log on disk, in order.
  std::ifstream log(sessions_dir() / "log-s1.jsonl");
  std::vector<std::string> prompts;
  for (std::string line; std::getline(log, line);) {
    if (line.find("\"user_message\"") == std::string::npos) continue;
    prompts.push_back(line.find("\"first\"") != std::string::npos ? "first" : "second");
  }
  EXPECT_THAT(prompts, ElementsAre("first", "second"));
}

TEST_F(HistoryFlow, ASessionWhoseEventsTheStoreLetGoIsResurrectedAndWrittenOn) {
  // The store lets go of the events of a session as soon as it can; each
  // step below waits until it has.
  env["QUILLVANE_DM_RECORD_HOLD_MS"] = "0";
  const Json dropped{{"cmd", "wait_dropped"}, {"session_id", "s1"}};
  auto out = run_harness({start(), prompt("first"), wait("turn_done"), Json{{"cmd", "restart"}}, attach(), dropped,
                          prompt("second"), wait("turn_done", 2), dropped, prompt("third"), wait("turn_done", 3),
                          dropped, Json{{"cmd", "restart"}}, attach()},
                         env);
  ASSERT_EQ(out.exit_code, 0) << out.transcript();
  std::vector<bool> drops;
  for (const Json& e : out.envelopes) {
    if (e.value("harness", "") == "wait_dropped") drops.push_back(e["dropped"]);
  }
  EXPECT_THAT(drops, ElementsAre(true, true, true));
  std::vector<Json> states;
  for (const Json& p : out.payloads()) {
    if (p.value("t", "") == "session_state") states.push_back(p);
  }
  ASSERT_EQ(states.size(), 2u);
  EXPECT_THAT(user_texts(states[0]["history"]), ElementsAre("first"));
  EXPECT_EQ(out.first("session_resurrecting")["session_id"], "s1");
  // The third turn went on from the log's end: one history, in order, read back whole.
  EXPECT_THAT(user_texts(states[1]["history"]), ElementsAre("first", "second", "third"));
  EXPECT_EQ(states[1]["session"]["turn_count"], 3);
  EXPECT_EQ(states[1]["history_start"], 0);
  EXPECT_EQ(states[1]["history_total"], states[1]["history"].size());
}

TEST_F(HistoryFlow, AttachAndPagingOverTenThousandEvents) {
  // 2500 turns of four events that do not coalesce: 10000 events. The pages
  // walked: the newest ten, ten from the middle, and the oldest ten.
  std::vector<Json> script{seed(2500), attach()};
  std::vector<std::uint64_t> befores;
  for (std::uint64_t end : {9984u, 5120u, 160u}) {
    for (std::uint64_t before = end; before + 160 > end && before > 0; before -= 16) befores.push_back(before);
  }
  for (std::uint64_t before : befores) script.push_back(load_history(before));
  auto out = run_harness(script, env);
  ASSERT_EQ(out.exit_code, 0);

  Json state = out.first("session_state");
  ASSERT_FALSE(state.is_null());
  EXPECT_EQ(state["history_total"], 10000);
  EXPECT_EQ(state["history_start"], 9984);
  EXPECT_TRUE(state["has_more_history"]);
  expect_within_caps(state);

  std::size_t pages = 0;
  for (const Json& p : out.payloads()) {
    if (p.value("t", "") != "session_history") continue;
    ASSERT_LT(pages, befores.size());
    const std::uint64_t before = befores[pages++];
    expect_within_caps(p);
    const std::uint64_t start = p["history_start"];
    EXPECT_EQ(start + p["history"].size(), before) << "a page ends where it was asked to";
    EXPECT_EQ(p["history"].size(), 16u);
    EXPECT_EQ(p["history"][0]["t"], "user_message");
    EXPECT_EQ(p["history"][0]["text"], "turn " + std::to_string(start / 4));
    EXPECT_EQ(p["history_total"], 10000);
    EXPECT_EQ(p["has_more_history"], start > 0);
  }
  EXPECT_EQ(pages, befores.size());
}

TEST_F(HistoryFlow, LargeLiveHistoryTravelsAsABinaryFrameToAClientThatAllowsIt) {
  env["QUILLVANE_HISTORY_BINARY_GZIP_MIN_BYTES"] = "1024";
  // The stored session is resurrected, then attached by one client with
  // binary frames and one without.
  auto out = run_harness({seed(50), prompt("again"), wait("turn_done"), attach(true, "phone"), attach(false, "web")},
                         env);
  ASSERT_EQ(out.exit_code, 0);
  std::vector<Json> frames;
  for (const Json& e : out.envelopes) {
    if (e.contains("binary")) frames.push_back(e);
  }
  ASSERT_EQ(frames.size(), 1u);
  const Json& meta = frames[0]["binary"];
  EXPECT_EQ(meta["payload_type"], "session_state");
  EXPECT_EQ((--meta.end()).key(), "target_client_id");
  EXPECT_EQ(meta["target_client_id"], "phone");
  // The other client gets the same reply as JSON.
  Json state = out.first("session_state");
  ASSERT_FALSE(state.is_null());
  EXPECT_EQ(out.envelope_of("session_state")["target_client_id"], "web");
  EXPECT_EQ(state["history_total"], 50 * 4 + 4);
}

TEST_F(HistoryFlow, DeleteRemovesTheRecordForGood) {
  auto out = run_harness({start(), prompt("hello"), wait("turn_done"), Json{{"cmd", "delete"}, {"session_id", "s1"}},
                          Json{{"cmd", "wait_gone"}, {"session_id", "s1"}}, Json{{"cmd", "restart"}}, prompt("again"),
                          attach()},
                         env);
  ASSERT_EQ(out.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(sessions_dir() / "meta-s1.json"));
  EXPECT_FALSE(std::filesystem::exists(sessions_dir() / "log-s1.jsonl"));
  std::vector<std::string> errors;
  for (const Json& p : out.payloads()) {
    if (p.value("t", "") == "error") errors.push_back(p["message"]);
  }
  EXPECT_THAT(errors, ElementsAre("Session not found or no longer running", "Session not found or no longer running"));
}

TEST_F(HistoryFlow, ANewStartUnderAStoredIdBeginsAFreshHistory) {
  auto out = run_harness({seed(3), start(), prompt("fresh"), wait("turn_done"), attach()}, env);
  ASSERT_EQ(out.exit_code, 0);
  Json state = out.first("session_state");
  EXPECT_THAT(user_texts(state["history"]), ElementsAre("fresh"));
  EXPECT_EQ(state["history_start"], 0);
}

TEST_F(HistoryFlow, AnUnsavedSessionThatIdlesIsReportedEnded) {
  env["QUILLVANE_DM_ACP_IDLE_MS"] = "1";
  env["QUILLVANE_DM_ACP_GRACEFUL_MS"] = "0";
  Json s = start();
  s["persist"] = false;
  auto out = run_harness({s, prompt("hello"), wait("turn_done"), Json{{"cmd", "sleep"}, {"ms", 5}},
                          Json{{"cmd", "idle_suspend"}, {"session_id", "s1"}}, wait("error"),
                          Json{{"cmd", "wait_gone"}, {"session_id", "s1"}}, prompt("again"), wait("error", 2)},
                         env);
  ASSERT_EQ(out.exit_code, 0);
  EXPECT_TRUE(out.first("session_suspended").is_null());
  std::vector<std::string> errors;
  for (const Json& p : out.payloads()) {
    if (p.value("t", "") == "error") errors.push_back(p["message"]);
  }
  EXPECT_THAT(errors, ElementsAre("Session ended after being idle; it was not saved and cannot be resumed",
                                  "Session not found or no longer running"));
  EXPECT_FALSE(std::filesystem::exists(sessions_dir() / "meta-s1.json"));
}

}  // namespace
}  // namespace qv::session::testing
