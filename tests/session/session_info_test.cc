#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/record_load.h"
#include "json/writer.h"
#include "session/manager_fixture.h"
#include "session/session_record.h"

namespace qv::session {
namespace {

using json::Json;
using testing::keys_of;
using Strings = std::vector<std::string>;

const Strings kAlways = {"id",       "agent_id", "agent_name", "cwd",        "created_at", "updated_at",  "waiting",
                         "attached", "status",   "turn_count", "cost_turn",  "cost_session", "tracker_mode"};

Strings always_and(const Strings& more) {
  Strings out = kAlways;
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

TEST(LiveSessionInfo, KeysAndValues) {
  acp::AgentSurface full;
  full.available_modes = {Json{{"id", "ask"}, {"name", "Ask"}}};
  full.current_mode_id = "ask";
  full.current_mode = "Ask";
  full.config_options = {Json{{"id", "model"}, {"current_value", "m1"}}};
  full.available_commands = {Json{{"name", "init"}}};
  full.usage = Json{{"used", 5}};
  TurnState all_times;
  all_times.waiting = true;
  all_times.waiting_started_at = -5;
  all_times.last_turn_started_at = 1;
  all_times.last_turn_finished_at = 2;
  all_times.last_turn_duration_ms = 3;
  TurnState stale_wait;  // waiting over, its start left behind
  stale_wait.waiting_started_at = 9;
  acp::AgentSurface empty_modes;
  empty_modes.available_modes = {};
  empty_modes.usage = Json(nullptr);  // set, though null

  const std::vector<Json> mixed = {
      Json{{"t", "user_message"}}, Json{{"t", "chunk"}},        Json{{"t", "User_message"}}, Json("user_message"),
      Json::array({"user_message"}), Json{{"t", 1}},          Json{{"text", "user_message"}}, Json{{"t", "user_message"}},
  };
  struct Row {
    std::string name;
    std::vector<Json> events;
    acp::AgentSurface surface;
    TurnState turn;
    Strings keys;
    std::uint64_t turn_count;
  };
  const std::vector<Row> rows = {
      {"empty", {}, {}, {}, kAlways, 0},
      {"mixed events", mixed, {}, {}, kAlways, 2},
      {"stale waiting start", {}, {}, stale_wait, kAlways, 0},
      {"empty modes, null usage", {}, empty_modes, {}, always_and({"usage"}), 0},
      {"everything",
       mixed,
       full,
       all_times,
       always_and({"waiting_started_at", "last_turn_started_at", "last_turn_finished_at", "last_turn_duration_ms",
                   "available_modes", "current_mode_id", "current_mode", "config_options", "available_commands",
                   "usage"}),
       2},
  };
  for (const Row& r : rows) {
    Json info = live_session_info_json("s1", "my-agent", "/w", -10, 20, r.events, r.surface, r.turn);
    EXPECT_EQ(keys_of(info), r.keys) << r.name;
    EXPECT_EQ(info["turn_count"], r.turn_count) << r.name;
    EXPECT_EQ(info["agent_name"], info["agent_id"]) << r.name;
    EXPECT_EQ(info["waiting"], r.turn.waiting) << r.name;
  }

  Json info = live_session_info_json("s1", "my-agent", "/w", -10, 20, mixed, full, all_times);
  EXPECT_EQ(json::dump(info),
            R"({"id":"s1","agent_id":"my-agent","agent_name":"my-agent","cwd":"/w","created_at":-10,)"
            R"("updated_at":20,"waiting":true,"attached":true,"status":"active","turn_count":2,"cost_turn":0,)"
            R"("cost_session":0,"tracker_mode":"git","waiting_started_at":-5,"last_turn_started_at":1,)"
            R"("last_turn_finished_at":2,"last_turn_duration_ms":3,"available_modes":[{"id":"ask","name":"Ask"}],)"
            R"("current_mode_id":"ask","current_mode":"Ask","config_options":[{"id":"model","current_value":"m1"}],)"
            R"("available_commands":[{"name":"init"}],"usage":{"used":5}})");
}

class SessionRecordWrite : public testing::ManagerFixture {};

TEST_F(SessionRecordWrite, OnlyWhileThePersistFlagIsSet) {
  auto live = add_live("s1", "/w", {Json{{"t", "user_message"}, {"text", "hi"}}});
  live.turn_state->value.waiting = true;
  live.turn_state->value.waiting_started_at = 50;
  const SessionIdentity identity{"s1", "agent", "/w", 1000};
  const SessionState state{live.persist, live.last_activity_ms, live.history, live.surface, live.turn_state};

  live.persist->store(false);
  run(persist_live_session_record(*manager->records, identity, state, "acp-1"));
  EXPECT_TRUE(session_files().empty());
  EXPECT_FALSE(manager->records->get_session_record("s1"));

  live.persist->store(true);
  run(persist_live_session_record(*manager->records, identity, state, "acp-1"));
  auto record = manager->records->get_session_record("s1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->acp_session_id, "acp-1");
  EXPECT_EQ(record->events, live.history->events);
  EXPECT_EQ(record->session["updated_at"], 2000);
  EXPECT_EQ(record->session["turn_count"], 1);
  // The stored description is never waiting nor attached.
  EXPECT_EQ(record->session["waiting"], false);
  EXPECT_EQ(record->session["attached"], false);
  EXPECT_FALSE(record->session.contains("waiting_started_at"));
  EXPECT_TRUE(std::filesystem::exists(sessions_dir() / "meta-s1.json"));
}


// The bytes of the session's event log.
std::string log_bytes(const std::filesystem::path& dir) {
  std::ifstream in(dir / "log-s1.jsonl", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json bare_user_message(const std::string& text) { return Json{{"t", "user_message"}, {"text", text}}; }
Json bare_chunk(const std::string& data) { return Json{{"t", "chunk"}, {"kind", "text"}, {"data", data}}; }

TEST_F(SessionRecordWrite, TheWriterHandsTheStoreOnlyWhatIsNew) {
  auto live = add_live("s1", "/w", {bare_user_message("one"), bare_chunk("a")});
  // Before the agent's session is open there is nothing to keep.
  run(live.record->persist(*manager->records));
  EXPECT_TRUE(session_files().empty());

  run(live.record->set_acp_session_id("acp-1"));
  run(live.record->persist(*manager->records));
  EXPECT_EQ(manager->records->persisted_events("s1"), 2u);
  const std::string first = log_bytes(sessions_dir());

  live.history->events.push_back(bare_chunk("b"));
  live.history->events.push_back(bare_user_message("two"));
  run(live.record->persist(*manager->records));
  // The earlier lines are left as they were; only the new ones were added.
  const std::string second = log_bytes(sessions_dir());
  EXPECT_EQ(second.substr(0, first.size()), first);
  auto record = manager->records->get_session_record("s1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->events, live.history->events);
  EXPECT_EQ(record->session["turn_count"], 2);
  EXPECT_EQ(record->acp_session_id, "acp-1");

  // Nothing new: the log stays, the description is written again.
  run(live.record->persist(*manager->records));
  EXPECT_EQ(log_bytes(sessions_dir()), second);

  live.persist->store(false);
  live.history->events.push_back(bare_chunk("c"));
  run(live.record->persist(*manager->records));
  EXPECT_EQ(manager->records->persisted_events("s1"), 4u);
}

TEST_F(SessionRecordWrite, AWriterOutOfStepWithTheStoreWritesTheWholeHistory) {
  auto live = add_live("s1", "/w", {bare_user_message("one")});
  run(live.record->set_acp_session_id("acp-1"));
  run(live.record->persist(*manager->records));
  // The stored record moved on without this writer (written from outside the launch).
  store("s1", Json{{"status", "active"}}, {bare_user_message("one"), bare_chunk("x"), bare_chunk("y")});
  live.history->events.push_back(bare_chunk("a"));
  run(live.record->persist(*manager->records));
  auto record = manager->records->get_session_record("s1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->events, live.history->events);
  // The disk says the same: the log was written again from its first line,
  // with nothing of the other history left in it.
  auto reloaded = records::load_session_records(sessions_dir())->get_session_record("s1");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->events, live.history->events);
  // And from there it appends again.
  live.history->events.push_back(bare_chunk("b"));
  run(live.record->persist(*manager->records));
  record = manager->records->get_session_record("s1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->events, live.history->events);
  EXPECT_EQ(record->session["turn_count"], 1);
  reloaded = records::load_session_records(sessions_dir())->get_session_record("s1");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->events, live.history->events);
}

// A launch that is no longer the session's (a newer one came back from its
// record and wrote on) writes nothing: neither over the newer history, nor
// into it when the store happens to hold as many events as it last wrote.
TEST_F(SessionRecordWrite, OnlyTheSessionsOwnLaunchWritesItsRecord) {
  struct Row {
    const char* name;
    std::vector<Json> newer;  // the newer launch's history
  };
  for (const Row& r : {Row{"more events", {bare_user_message("one"), bare_user_message("two")}},
                       Row{"as many events", {bare_user_message("one again")}}}) {
    SCOPED_TRACE(r.name);
    auto old = add_live("s1", "/w", {bare_user_message("one")});
    run(old.record->set_acp_session_id("acp-1"));
    run(old.record->persist(*manager->records));
    release("s1", old);
    auto newer = add_live("s1", "/w", r.newer);
    run(newer.record->set_acp_session_id("acp-2"));
    run(newer.record->persist(*manager->records));
    ASSERT_EQ(manager->records->get_session_record("s1")->events, r.newer);

    old.history->events.push_back(bare_chunk("late"));
    run(old.record->persist(*manager->records));
    run(old.record->close(*manager->records));
    auto record = manager->records->get_session_record("s1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->events, r.newer);
    EXPECT_EQ(record->acp_session_id, "acp-2");
    auto reloaded = records::load_session_records(sessions_dir())->get_session_record("s1");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->events, r.newer);
    run(manager->records->delete_session_record("s1"));
  }
}

// The launch's last write describes the session as no longer running, and
// nothing is written after it.
TEST_F(SessionRecordWrite, TheLastWriteOfALaunchIsItsClose) {
  auto live = add_live("s1", "/w", {bare_user_message("one")});
  run(live.record->set_acp_session_id("acp-1"));
  run(live.record->persist(*manager->records));
  EXPECT_EQ(manager->records->get_session_record("s1")->session["status"], "active");
  live.history->events.push_back(bare_chunk("a"));
  run(live.record->close(*manager->records));
  auto record = manager->records->get_session_record("s1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->events, live.history->events);
  EXPECT_EQ(record->session["status"], "suspended");
  EXPECT_EQ(record->session["attached"], false);
  live.history->events.push_back(bare_chunk("b"));
  run(live.record->persist(*manager->records));
  EXPECT_EQ(manager->records->persisted_events("s1"), 2u);
}

TEST_F(SessionRecordWrite, ATurnsWritesRunUntilItStops) {
  auto live = add_live("s1", "/w", {bare_user_message("one")});
  run(live.record->set_acp_session_id("acp-1"));
  // Events keep coming while the ticker runs: each reaches the disk without
  // any other write.
  TurnPersister ticker(rt.executor(), live.record, manager->records, std::chrono::milliseconds(1));
  for (std::uint64_t i = 0; i < 3; ++i) {
    run([](bridge::HistoryLog& history, Json event) -> async::Task<void> {
      auto guard = co_await history.mutex.lock();
      history.events.push_back(std::move(event));
    }(*live.history, bare_chunk(std::to_string(i))));
    // Bounded: 3000 looks, 10 ms apart.
    for (int look = 0; look < 3000 && manager->records->persisted_events("s1") < i + 2; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(manager->records->persisted_events("s1"), i + 2);
  }
  ticker.stop();
  run(ticker.ended());
  auto record = manager->records->get_session_record("s1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->events.size(), 4u);
}

TEST_F(SessionRecordWrite, TheDrainStoresEveryLiveSessionAsItStands) {
  auto open = add_live("s1", "/w",
                       {bare_user_message("one"), bare_chunk("a"), Json{{"t", "turn_done"}}, bare_user_message("two"),
                        bare_chunk("b")});
  open.turn_state->value.waiting = true;
  run(open.record->set_acp_session_id("acp-1"));
  // A session still opening has no agent session to store, and one that is
  // not to be kept stays off the disk.
  add_live("opening", "/w", {bare_user_message("x")});
  auto unsaved = add_live("unsaved", "/w", {bare_user_message("y")});
  unsaved.persist->store(false);
  run(unsaved.record->set_acp_session_id("acp-2"));

  run(drain_sessions_on_shutdown(*manager));
  EXPECT_TRUE(manager->live_sessions->sessions.empty());
  Strings files = session_files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (Strings{"log-s1.jsonl", "meta-s1.json"}));
  manager = new_session_manager(sink, 0, rt.executor());
  auto record = manager->records->get_session_record("s1");
  ASSERT_TRUE(record);
  // The second turn, cut short, stays open.
  EXPECT_EQ(record->events, open.history->events);
  EXPECT_EQ(record->acp_session_id, "acp-1");
  EXPECT_EQ(record->session["status"], "suspended");
  EXPECT_EQ(record->session["turn_count"], 2);
}

}  // namespace
}  // namespace qv::session
