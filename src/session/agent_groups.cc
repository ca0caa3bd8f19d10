#include "session/agent_groups.h"

#include <signal.h>

namespace qv::session {

void AgentGroups::add(std::uint64_t launch_seq, pid_t group) {
  std::lock_guard lock(mutex_);
  groups_[launch_seq] = group;
}

void AgentGroups::remove(std::uint64_t launch_seq) {
  std::lock_guard lock(mutex_);
  groups_.erase(launch_seq);
}

std::size_t AgentGroups::kill_all() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [seq, group] : groups_) {
    if (group > 0 && ::kill(-group, SIGKILL) == 0) ++n;
  }
  return n;
}

}  // namespace qv::session
