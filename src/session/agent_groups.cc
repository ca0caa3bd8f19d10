#include "session/agent_groups.h"

#include <signal.h>

#include "async/sleep.h"

namespace qv::session {

void AgentGroups::add(std::uint64_t launch_seq, proc::Child& agent) {
  std::lock_guard lock(mutex_);
  agents_[launch_seq] = &agent;
  if (killed_) agent.kill_group(SIGKILL);
}

void AgentGroups::remove(std::uint64_t launch_seq) {
  std::lock_guard lock(mutex_);
  agents_.erase(launch_seq);
}

std::size_t AgentGroups::kill_all() {
  std::lock_guard lock(mutex_);
  killed_ = true;
  std::size_t n = 0;
  // Each Child signals its group only while it is unreaped.
  for (const auto& [seq, agent] : agents_) {
    if (agent->kill_group(SIGKILL)) ++n;
  }
  return n;
}

void AgentGroups::task_started() {
  std::lock_guard lock(mutex_);
  ++tasks_;
}

std::size_t AgentGroups::tasks() const {
  std::lock_guard lock(mutex_);
  return tasks_;
}

void AgentGroups::task_ended() {
  {
    std::lock_guard lock(mutex_);
    --tasks_;
  }
  task_ended_.notify_all();
}

async::Task<bool> AgentGroups::wait_for_tasks(std::chrono::milliseconds limit) {
  const auto deadline = async::Clock::now() + limit;
  for (;;) {
    // Read before the count: an end between the two completes the wait at once.
    const std::uint64_t seen = task_ended_.generation();
    {
      std::lock_guard lock(mutex_);
      if (tasks_ == 0) co_return true;
    }
    const auto left = deadline - async::Clock::now();
    if (left <= async::Clock::duration::zero()) co_return false;
    auto ended = [](AgentGroups& self, std::uint64_t g) -> async::Task<void> {
      co_await self.task_ended_.notified_since(g);
    };
    if (!co_await async::with_timeout(left, ended(*this, seen))) co_return false;
  }
}

}  // namespace qv::session
