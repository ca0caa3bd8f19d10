// The limits, rates and clocks of the terminals of one daemon run. The
// defaults are the product's; benchmarks raise the limit, tests replace the
// clocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "async/asio.h"

namespace qv::terminal {

using MonotonicClock = std::chrono::steady_clock;

// The attached client's share of a terminal's output: a token bucket.
struct RateCapSettings {
  double capacity = 1048576.0;          // bytes (1 MiB)
  double refill_per_second = 524288.0;  // bytes per second (512 KiB)
};

// Seams through which tests force an ordering or a failure; empty in the daemon.
struct TerminalTestHooks {
  // Awaited by a start just before it enters its new terminal into the registry.
  std::function<async::Task<void>(const std::string& id)> before_register;
  // Called before each task of a start is created ("reader", "waiter",
  // "writer", "pump"); throwing stands for a task that cannot be created.
  std::function<void(std::string_view task)> before_task;
  // Awaited by the reaper between its collection and the removal of a terminal.
  std::function<async::Task<void>(const std::string& id)> before_reap;
  // Called by an attach (and a start's re-acknowledgement), with the registry
  // lock held, between queuing its reply and naming the client in the slot.
  std::function<void(const std::string& id)> between_reply_and_attach;
};

struct TerminalTunables {
  std::size_t max_live = 5;
  RateCapSettings rate_cap;
  std::chrono::milliseconds reap_period{30000};
  // How long a shutdown waits for a killed terminal's tasks before it counts
  // the terminal stopped and leaves them behind.
  std::chrono::milliseconds join_limit{5000};
  // Wall-clock milliseconds since 1970 (created_at, updated_at, idle time);
  // empty: the system clock.
  std::function<std::int64_t()> wall_ms;
  // The rate cap's clock; empty: the steady clock.
  std::function<MonotonicClock::time_point()> monotonic_now;
  TerminalTestHooks hooks;
};

std::int64_t wall_now_ms(const TerminalTunables& tunables);
MonotonicClock::time_point monotonic_now(const TerminalTunables& tunables);

}  // namespace qv::terminal
