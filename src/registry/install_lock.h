// Installs of one agent run one at a time: they share the agent's folder
// and would otherwise race on its staging and version folders.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

namespace qv::registry {

// Held for the whole install of one supported agent.
class AgentInstallLock {
 public:
  explicit AgentInstallLock(std::size_t supported_position);
  ~AgentInstallLock();
  AgentInstallLock(const AgentInstallLock&) = delete;
  AgentInstallLock& operator=(const AgentInstallLock&) = delete;

 private:
  std::size_t position_;
};

// How many installs of the agent wait for its lock now (a test seam).
std::size_t install_waiters(std::string_view agent_id);

}  // namespace qv::registry
