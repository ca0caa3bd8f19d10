// One session description as the router lists it, for the API benchmarks.
#pragma once

#include <string>

#include "json/json.h"

namespace qv::bench {

inline json::Json session(int i) {
  return {{"id", "session-" + std::to_string(i)},
          {"agent_id", "agent"},
          {"agent_name", "Agent"},
          {"cwd", "/home/user/project-" + std::to_string(i % 17)},
          {"created_at", 1700000000000 + i},
          {"updated_at", 1700000100000 + i},
          {"waiting", false},
          {"attached", false},
          {"status", "suspended"},
          {"active", true},
          {"turn_count", i % 40},
          {"cost_turn", 0},
          {"cost_session", 0},
          {"tracker_mode", "git"},
          {"live_preview",
           {{"enabled", false}, {"port", 3000}, {"scope", "project"}, {"status", "stopped"}, {"updated_at", 0}}}};
}

}  // namespace qv::bench
