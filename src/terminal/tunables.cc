#include "terminal/tunables.h"

#include <limits>

#include "core/time.h"

namespace qv::terminal {

std::int64_t wall_now_ms(const TerminalTunables& tunables) {
  if (tunables.wall_ms) return tunables.wall_ms();
  const std::uint64_t now = core::now_unix_millis();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(now > kMax ? kMax : now);
}

MonotonicClock::time_point monotonic_now(const TerminalTunables& tunables) {
  return tunables.monotonic_now ? tunables.monotonic_now() : MonotonicClock::now();
}

}  // namespace qv::terminal
