#include "session/idle_reaper.h"

#include <chrono>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "session/session_record.h"
#include "session/tunables.h"

namespace qv::session {
namespace {

struct Candidate {
  async::Sender<SessionCommand> sender;
  SharedLocked<TurnState> turn_state;
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity_ms;
};

}  // namespace

async::Task<std::size_t> queue_idle_suspends(LiveSessionMap& live_sessions, std::int64_t threshold_ms,
                                             std::int64_t now_ms) {
  if (threshold_ms < 1) co_return 0;
  std::vector<Candidate> candidates;
  {
    auto guard = co_await live_sessions.mutex.lock();
    for (auto& [id, session] : live_sessions.sessions) {
      candidates.push_back(Candidate{session.command_sender, session.turn_state, session.last_activity_ms});
    }
  }
  std::size_t asked = 0;
  for (Candidate& c : candidates) {
    bool waiting = false;
    {
      auto guard = co_await c.turn_state->mutex.lock();
      waiting = c.turn_state->value.waiting;
    }
    if (waiting || now_ms - static_cast<std::int64_t>(c.last_activity_ms->load()) < threshold_ms) continue;
    if (c.sender.send(command::IdleSuspend{})) ++asked;
  }
  co_return asked;
}

async::Task<void> run_idle_reaper(std::shared_ptr<LiveSessionMap> live_sessions, std::int64_t idle_suspend_ms,
                                  std::chrono::steady_clock::duration period) {
  // Ticks on a fixed schedule from the start: a tick never waits for the
  // work of the one before, and ticks missed while a look took long fire
  // back to back (their deadlines have passed).
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    co_await queue_idle_suspends(*live_sessions, acp_idle_ms(idle_suspend_ms), now_ms());
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace qv::session
