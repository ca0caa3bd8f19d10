#include "local/heap_release.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/runtime.h"

namespace qv::local {
namespace {

constexpr std::chrono::seconds kTrimEvery{1};

}  // namespace

void HeapRelease::request(async::asio::any_io_executor executor) const {
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard lock(pace_->mutex);
    if (pace_->pending) return;  // the trim to come covers this too
    pace_->pending = true;
    due = pace_->last + kTrimEvery;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, due);
  timer->async_wait([timer, pace = pace_](auto) {
    {
      std::lock_guard lock(pace->mutex);
      pace->pending = false;
      pace->last = std::chrono::steady_clock::now();
    }
    async::release_free_memory();
  });
}

}  // namespace qv::local
