#include "session/record_release.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/blocking.h"
#include "async/runtime.h"
#include "session/tunables.h"

namespace qv::session {

namespace asio = boost::asio;

async::Task<void> release_unused_histories(std::weak_ptr<records::SessionRecordStore> weak) {
  using std::chrono::milliseconds;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const milliseconds hold(record_hold_ms());
    // Looked at twice within a hold, so nothing stays much longer than it.
    timer.expires_after(std::clamp(hold / 2, milliseconds(50), milliseconds(5000)));
    co_await timer.async_wait(asio::use_awaitable);
    std::shared_ptr<records::SessionRecordStore> store = weak.lock();
    if (!store) co_return;
    // Freeing a long history takes a while: not on a runtime thread.
    auto release = [&store, hold] {
      if (store->drop_unused_events(hold) > 0) async::release_free_memory();
    };
    co_await async::run_blocking(std::move(release));
  }
}

}  // namespace qv::session
