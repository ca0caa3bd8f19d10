#include "terminal/task_group.h"

#include "async/sleep.h"

namespace qv::terminal {

std::pair<TaskGroup, TaskToken> TaskGroup::make() {
  auto [tx, rx] = async::make_channel<char>();
  TaskGroup group;
  group.done_ = std::move(rx);
  return {std::move(group), std::move(tx)};
}

async::Task<bool> TaskGroup::join(std::chrono::milliseconds limit) {
  // Nothing is ever sent: recv completes when the last token is gone.
  auto ended = co_await async::with_timeout(limit, done_.recv());
  co_return ended.has_value();
}

}  // namespace qv::terminal
