// The process groups of the agents a daemon run has started, and the count of
// its agent session tasks, so the shutdown can stop every agent and wait until
// no session task is left suspended when the runtime goes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "async/asio.h"
#include "async/notifier.h"

namespace qv::session {

class AgentGroups {
 public:
  void add(std::uint64_t launch_seq, pid_t group);
  void remove(std::uint64_t launch_seq);
  // SIGKILL to every registered group; returns how many were signalled.
  std::size_t kill_all();

  // Set once the daemon stops: what its agents' ends bring about (a turn cut
  // short, an exit) is then no failure to report.
  void begin_shutdown() { shutting_down_.store(true); }
  bool shutting_down() const { return shutting_down_.load(); }

  void task_started();
  void task_ended();
  // How many agent session tasks run now.
  std::size_t tasks() const;
  // Waits until no agent session task runs, at most `limit`; true when none does.
  async::Task<bool> wait_for_tasks(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, pid_t> groups_;
  std::size_t tasks_ = 0;
  async::Notifier task_ended_;
  std::atomic<bool> shutting_down_{false};
};

// Counts one agent session task from before it is spawned until its frame goes.
class AgentTaskEntry {
 public:
  AgentTaskEntry() = default;
  explicit AgentTaskEntry(std::shared_ptr<AgentGroups> groups) : groups_(std::move(groups)) {
    if (groups_) groups_->task_started();
  }
  AgentTaskEntry(AgentTaskEntry&& other) noexcept : groups_(std::move(other.groups_)) {}
  AgentTaskEntry& operator=(AgentTaskEntry&& other) noexcept {
    if (this != &other) {
      end();
      groups_ = std::move(other.groups_);
    }
    return *this;
  }
  ~AgentTaskEntry() { end(); }

 private:
  void end() {
    if (auto g = std::move(groups_)) g->task_ended();
  }

 private:
  std::shared_ptr<AgentGroups> groups_;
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
