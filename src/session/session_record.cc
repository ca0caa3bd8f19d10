#include "session/session_record.h"

#include "core/time.h"

namespace qv::session {

std::int64_t now_ms() { return static_cast<std::int64_t>(core::now_unix_millis()); }

std::uint64_t count_turns(const std::vector<json::Json>& events) {
  std::uint64_t turns = 0;
  for (const json::Json& e : events) {
    if (!e.is_object()) continue;
    auto t = e.find("t");
    if (t != e.end() && t->is_string() && t->get_ref<const std::string&>() == "user_message") ++turns;
  }
  return turns;
}

json::Json live_session_info_json(std::string_view session_id, std::string_view agent_id, std::string_view cwd,
                                  std::int64_t created_at, std::int64_t updated_at, std::uint64_t turn_count,
                                  const acp::AgentSurface& surface, const TurnState& turn) {
  json::Json info{{"id", session_id},       {"agent_id", agent_id},     {"agent_name", agent_id},
                  {"cwd", cwd},             {"created_at", created_at}, {"updated_at", updated_at},
                  {"waiting", turn.waiting}, {"attached", true},        {"status", "active"},
                  {"turn_count", turn_count}, {"cost_turn", 0},         {"cost_session", 0},
                  {"tracker_mode", "git"}};
  if (turn.waiting && turn.waiting_started_at) info["waiting_started_at"] = *turn.waiting_started_at;
  if (turn.last_turn_started_at) info["last_turn_started_at"] = *turn.last_turn_started_at;
  if (turn.last_turn_finished_at) info["last_turn_finished_at"] = *turn.last_turn_finished_at;
  if (turn.last_turn_duration_ms) info["last_turn_duration_ms"] = *turn.last_turn_duration_ms;
  auto array = [](const std::vector<json::Json>& list) {
    json::Json a = json::Json::array();
    for (const auto& v : list) a.push_back(v);
    return a;
  };
  if (!surface.available_modes.empty()) info["available_modes"] = array(surface.available_modes);
  if (surface.current_mode_id) info["current_mode_id"] = *surface.current_mode_id;
  if (surface.current_mode) info["current_mode"] = *surface.current_mode;
  if (!surface.config_options.empty()) info["config_options"] = array(surface.config_options);
  if (!surface.available_commands.empty()) info["available_commands"] = array(surface.available_commands);
  if (surface.usage) info["usage"] = *surface.usage;
  return info;
}

async::Task<void> persist_live_session_record(records::SessionRecordStore& store, const SessionIdentity& identity,
                                              const SessionState& state, const std::string& acp_session_id) {
  if (!state.persist->load()) co_return;
  std::vector<json::Json> events;
  {
    auto guard = co_await state.history_log->mutex.lock();
    events = state.history_log->events;
  }
  acp::AgentSurface surface;
  {
    auto guard = co_await state.agent_surface->mutex.lock();
    surface = state.agent_surface->value;
  }
  TurnState turn;
  {
    auto guard = co_await state.turn_state->mutex.lock();
    turn = state.turn_state->value;
  }
  json::Json info = live_session_info_json(identity.session_id, identity.agent_id, identity.cwd, identity.created_at,
                                           static_cast<std::int64_t>(state.last_activity_ms->load()), events, surface,
                                           turn);
  // Checked again under the store's lane, so a delete in between wins.
  co_await store.persist_session_record(std::move(info), std::move(events), acp_session_id, state.persist.get());
}

}  // namespace qv::session
