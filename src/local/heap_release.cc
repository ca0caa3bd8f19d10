#include "local/heap_release.h"

#include "async/runtime.h"
#include "local/due_timer.h"

namespace qv::local {

HeapRelease::HeapRelease(std::function<void()> trim, Pacing pacing) : pace_(std::make_shared<Pace>()) {
  pace_->trim = trim ? std::move(trim) : std::function<void()>(async::release_free_memory);
  pace_->pacing = pacing;
}

void HeapRelease::request(async::asio::any_io_executor executor) const {
  Clock::time_point due;
  {
    std::lock_guard lock(pace_->mutex);
    const auto settled = Clock::now() + pace_->pacing.settle;
    if (pace_->pending) {
      // The trim to come covers this too, once it has settled.
      pace_->due = std::max(pace_->due, settled);
      return;
    }
    pace_->pending = true;
    pace_->due = std::max(pace_->last + pace_->pacing.every, settled);
    due = pace_->due;
  }
  call_when_due(executor, due, [pace = pace_]() -> std::optional<Clock::time_point> {
    {
      std::lock_guard lock(pace->mutex);
      if (Clock::now() < pace->due) return pace->due;
      pace->pending = false;
      pace->last = Clock::now();
    }
    pace->trim();
    return std::nullopt;
  });
}

}  // namespace qv::local
