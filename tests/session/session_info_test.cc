#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::session
