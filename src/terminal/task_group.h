// Waiting for a set of detached tasks to end: each task's frame holds a copy
// of the group's token, and the group has ended once every copy is gone,
// whether its task finished, failed or was destroyed.
#pragma once

#include <chrono>
#include <utility>

#include "async/channel.h"

namespace qv::terminal {

using TaskToken = async::Sender<char>;

class TaskGroup {
 public:
  TaskGroup() = default;
  // The group and its first token; copy the token for further tasks.
  static std::pair<TaskGroup, TaskToken> make();

  // True when every task ended within the limit.
  async::Task<bool> join(std::chrono::milliseconds limit);

 private:
  async::Receiver<char> done_;
};

}  // namespace qv::terminal
