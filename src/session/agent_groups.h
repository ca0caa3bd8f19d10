// The process groups of the agents a daemon run has started, so the shutdown
// can stop every one of them even when a driver cannot finish in time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qv::session {

class AgentGroups {
 public:
  void add(std::uint64_t launch_seq, pid_t group);
  void remove(std::uint64_t launch_seq);
  // SIGKILL to every registered group; returns how many were signalled.
  std::size_t kill_all();

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, pid_t> groups_;
};

// Keeps one launch registered for its scope.
class AgentGroupEntry {
 public:
  AgentGroupEntry(std::shared_ptr<AgentGroups> groups, std::uint64_t launch_seq, pid_t group)
      : groups_(std::move(groups)), launch_seq_(launch_seq) {
    if (groups_) groups_->add(launch_seq_, group);
  }
  AgentGroupEntry(const AgentGroupEntry&) = delete;
  AgentGroupEntry& operator=(const AgentGroupEntry&) = delete;
  ~AgentGroupEntry() { release(); }
  // Before the process is reaped, so a later kill never reaches a reused id.
  void release() {
    if (auto g = std::move(groups_)) g->remove(launch_seq_);
  }

 private:
  std::shared_ptr<AgentGroups> groups_;
  std::uint64_t launch_seq_;
};

}  // namespace qv::session
