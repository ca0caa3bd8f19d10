// The agents a daemon run has started, and the count of its agent session
// tasks, so the shutdown can stop every agent and wait until no session task
// is left suspended when the runtime goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "async/asio.h"
#include "async/notifier.h"
#include "proc/child.h"

namespace qv::session {

class AgentGroups {
 public:
  // An agent added once the groups were killed is killed at once: a launch
  // that entered just before the stop may spawn its agent after it.
  void add(std::uint64_t launch_seq, proc::Child& agent);
  void remove(std::uint64_t launch_seq);
  // SIGKILL to every registered agent's group (one reaped already is passed
  // over: its id may name another process by now); returns how many were
  // signalled.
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
  std::unordered_map<std::uint64_t, proc::Child*> agents_;
  bool killed_ = false;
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

// Keeps one launch's agent registered for its scope, which lies within the
// agent's own: from its spawn until after it is reaped, so that the stop
// reaches it whatever its launch is doing, its teardown's grace included.
class AgentGroupEntry {
 public:
  AgentGroupEntry(std::shared_ptr<AgentGroups> groups, std::uint64_t launch_seq, proc::Child& agent)
      : groups_(std::move(groups)), launch_seq_(launch_seq) {
    if (groups_) groups_->add(launch_seq_, agent);
  }
  AgentGroupEntry(const AgentGroupEntry&) = delete;
  AgentGroupEntry& operator=(const AgentGroupEntry&) = delete;
  // Waits for a kill_all under way: the agent goes only after it let go.
  ~AgentGroupEntry() {
    if (groups_) groups_->remove(launch_seq_);
  }

 private:
  std::shared_ptr<AgentGroups> groups_;
  std::uint64_t launch_seq_;
};

}  // namespace qv::session
