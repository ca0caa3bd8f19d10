#include "terminal/shutdown.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <utility>

#include "async/blocking.h"
#include "async/sleep.h"
#include "core/log.h"
#include "terminal/terminal_manager.h"
#include "terminal/terminal_messages.h"

namespace qv::terminal {
namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

bool is_terminal_reapable(const TerminalSession& session, std::int64_t now_ms, std::int64_t detached_ttl_ms) {
  auto [status, updated_at] =
      session.state->with([](const TerminalState& s) { return std::pair(s.status, s.updated_at); });
  const std::int64_t idle = saturating_sub(now_ms, updated_at);
  if (status == TerminalStatus::Exited) return idle > kExitedTtlMs;
  return !session.attached->load() && idle > detached_ttl_ms;
}

std::vector<std::string> collect_reapable_terminals(const TerminalMap& map, std::int64_t now_ms,
                                                    std::int64_t detached_ttl_ms) {
  std::vector<std::string> ids;
  for (const auto& [id, session] : map) {
    if (is_terminal_reapable(session, now_ms, detached_ttl_ms)) ids.push_back(id);
  }
  return ids;
}

async::Task<std::vector<std::string>> reap_terminals_once(TerminalRegistry& registry, std::int64_t detached_ttl_ms,
                                                          const TerminalTunables& tunables) {
  std::vector<std::string> ids;
  {
    auto guard = co_await registry.mutex.lock();
    ids = collect_reapable_terminals(registry.map, wall_now_ms(tunables), detached_ttl_ms);
  }
  std::vector<std::string> reaped;
  for (auto& id : ids) {
    if (tunables.hooks.before_reap) co_await tunables.hooks.before_reap(id);
    std::optional<TerminalSession> removed;
    {
      auto guard = co_await registry.mutex.lock();
      auto it = registry.map.find(id);
      // Gone (stopped meanwhile), or re-attached or resized since the collection.
      if (it == registry.map.end() || !is_terminal_reapable(it->second, wall_now_ms(tunables), detached_ttl_ms)) {
        continue;
      }
      removed.emplace(std::move(it->second));
      registry.map.erase(it);
    }
    co_await shutdown_terminal_session(std::move(*removed), tunables.join_limit);
    core::log::info(kLogTarget, "terminal reaped (idle/exited TTL)", {{"session_id", id}});
    reaped.push_back(std::move(id));
  }
  co_return reaped;
}

async::Task<void> reap_terminals(std::weak_ptr<TerminalRegistry> registry, std::int64_t detached_ttl_ms,
                                 TerminalTunables tunables) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ticks that fell due during a long pass follow it at once, one by one.
  auto next = MonotonicClock::now();
  while (true) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Held for one pass only: the terminals go with their manager, while the
    // runtime still runs, never with this task's frame.
    auto terminals = registry.lock();
    if (!terminals) co_return;
    co_await reap_terminals_once(*terminals, detached_ttl_ms, tunables);
    next += tunables.reap_period;
  }
}

async::Task<void> shutdown_terminal_session(TerminalSession session, std::chrono::milliseconds join_limit) {
  const std::string id = session.state->with([](const TerminalState& s) { return s.id; });
  // The pump goes first, so the kill's exit is never reported; closing the
  // pty wakes the reader even when a stray process holds the other side;
  // the kill then ends everything the terminal started.
  session.pump.abort();
  session.master->close_soon();
  session.killer->kill_session();
  session.input.close();
  TaskGroup io_tasks = std::move(session.io_tasks);
  std::shared_ptr<TerminalChild> child = std::move(session.killer);
  session = TerminalSession{};

  const auto deadline = MonotonicClock::now() + join_limit;
  bool ended = co_await io_tasks.join(join_limit);
  // Killed processes take a moment to go; a process forked just before the
  // kill is caught by the next one.
  while (ended && child->session_alive()) {
    if (MonotonicClock::now() > deadline) ended = false;
    child->kill_session();
    co_await async::sleep_for(std::chrono::milliseconds(2));
  }
  if (ended) {
    child->reap();  // the waiter saw it end: reaping does not wait
    co_return;
  }
  core::log::warn(kLogTarget, "terminal tasks still running after the kill; counted as stopped",
                  {{"session_id", id}});
  auto ex = co_await asio::this_coro::executor;
  async::post_blocking(asio::query(ex, asio::execution::context), [child = std::move(child)] { child->reap(); });
}

async::Task<void> shutdown_all_terminals(TerminalManager& manager) {
  if (manager.reaper) manager.reaper->abort();
  TerminalMap taken;
  {
    auto guard = co_await manager.registry->mutex.lock();
    taken.swap(manager.registry->map);
  }
  for (auto& [id, session] : taken) co_await shutdown_terminal_session(std::move(session), manager.tunables.join_limit);
}

}  // namespace qv::terminal
