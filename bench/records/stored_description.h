// A stored session's description for the benchmarks over many of them: what
// a live session of an agent with modes, a model option and slash commands
// writes, about 1 KB.
#pragma once

#include <cstdint>
#include <string>

#include "acp/agent_surface.h"
#include "json/json.h"
#include "session/session_record.h"
#include "session/turn_state.h"

namespace qv::bench {

inline acp::AgentSurface agent_surface() {
  using json::Json;
  acp::AgentSurface s;
  s.available_modes = {Json{{"id", "default"}, {"name", "Default"}, {"description", "Asks before editing files"}},
                       Json{{"id", "accept-edits"}, {"name", "Accept edits"}, {"description", "Edits without asking"}},
                       Json{{"id", "plan"}, {"name", "Plan"}, {"description", "Plans without changing anything"}}};
  s.current_mode_id = "default";
  s.current_mode = "Default";
  Json models = Json::array();
  for (const char* m : {"fast", "balanced", "deep"}) {
    models.push_back(Json{{"value", m}, {"name", std::string("Model ") + m}});
  }
  s.config_options = {Json{{"id", "model"},
                           {"name", "Model"},
                           {"type", "select"},
                           {"current_value", "balanced"},
                           {"options", models},
                           {"category", "model"}}};
  for (const char* c : {"review", "test", "init", "compact"}) {
    s.available_commands.push_back(Json{{"name", c}, {"description", std::string("Runs the ") + c + " command"}});
  }
  s.usage = Json{{"used", 51234}, {"size", 200000}};
  return s;
}

// The `i`th session, of `turns` turns; `ended`: deleted from the phone.
inline json::Json stored_description(const std::string& id, int i, std::uint64_t turns, bool ended) {
  session::TurnState turn;
  turn.last_turn_started_at = 1700000000000 + i * 1000;
  turn.last_turn_finished_at = *turn.last_turn_started_at + 4321;
  turn.last_turn_duration_ms = 4321;
  json::Json info = session::live_session_info_json(id, "claude-code",
                                                    "/home/user/projects/project-" + std::to_string(i % 37),
                                                    1700000000000 + i, 1700000100000 + i, turns, agent_surface(), turn);
  if (ended) {
    info["status"] = "ended";
    info["ended_reason"] = "deleted";
    info["ended_at"] = 1700000200000 + i;
  }
  return info;
}

}  // namespace qv::bench
