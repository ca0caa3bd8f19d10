// The background check that asks idle sessions to suspend themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "async/asio.h"
#include "session/live_session.h"

namespace qv::session {

// One look at every live session: queues IdleSuspend to each one that is not
// waiting and whose last activity is at least `threshold_ms` before `now_ms`.
// Returns how many were asked.
async::Task<std::size_t> queue_idle_suspends(LiveSessionMap& live_sessions, std::int64_t threshold_ms,
                                             std::int64_t now_ms);

// A look at once, then one every `period` on a fixed schedule (missed looks
// follow back to back), with the threshold of acp_idle_ms; runs until the
// runtime stops.
async::Task<void> run_idle_reaper(std::shared_ptr<LiveSessionMap> live_sessions, std::int64_t idle_suspend_ms,
                                  std::chrono::steady_clock::duration period = std::chrono::seconds(30));

}  // namespace qv::session
