#include "local/heap_release.h"

#include <boost/asio/steady_timer.hpp>

#include "async/runtime.h"

namespace qv::local {
namespace {

using Clock = HeapRelease::Clock;

void arm(std::shared_ptr<boost::asio::steady_timer> timer, std::shared_ptr<HeapRelease::Pace> pace,
         Clock::time_point due) {
  timer->expires_at(due);
  timer->async_wait([timer, pace](auto) {
    {
      std::unique_lock lock(pace->mutex);
      if (Clock::now() < pace->due) {
        const auto later = pace->due;
        lock.unlock();
        arm(timer, pace, later);
        return;
      }
      pace->pending = false;
      pace->last = Clock::now();
    }
    pace->trim();
  });
}

}  // namespace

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
  arm(std::make_shared<boost::asio::steady_timer>(executor), pace_, due);
}

}  // namespace qv::local
