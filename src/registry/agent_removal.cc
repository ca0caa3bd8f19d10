#include "registry/agent_removal.h"

#include <algorithm>
#include <optional>

#include "registry/installed_store.h"

namespace qv::registry {

std::expected<void, std::string> uninstall_agent(const DataDir& data_dir, std::string_view agent_id) {
  return update_installed_store(data_dir, [&](InstalledFile& file) -> std::expected<bool, std::string> {
    auto entry = std::find_if(file.agents.begin(), file.agents.end(),
                              [&](const InstalledAgent& agent) { return agent.id == agent_id; });
    if (entry == file.agents.end()) return std::unexpected("Agent " + std::string(agent_id) + " is not installed");
    if (!entry->install_dir.empty()) {
      // Only folders of this agent's own go; npm's shared global folder and
      // any other path outside agents/<id> stay where they are.
      auto removed = remove_inside_agent_folder(data_dir, agent_id, entry->install_dir);
      if (!removed) return std::unexpected("Failed to remove agent files: " + removed.error());
    }
    std::erase_if(file.agents, [&](const InstalledAgent& agent) { return agent.id == agent_id; });
    return true;
  });
}

}  // namespace qv::registry
