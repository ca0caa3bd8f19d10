// The scripted test agent (tests/agents, run with node from PATH).
#pragma once

#include <string>

namespace qv::acp::testing {

inline std::string scripted_agent_path() { return std::string(QV_SOURCE_DIR) + "/tests/agents/scripted_agent.mjs"; }

// The command text that runs one scenario; env holds leading NAME=value words.
inline std::string agent_command_text(const std::string& scenario, const std::string& env = "") {
  std::string text = env.empty() ? "" : env + " ";
  return text + "node '" + scripted_agent_path() + "' " + scenario;
}

}  // namespace qv::acp::testing
