#include "terminal/rate_cap.h"

#include <algorithm>
#include <chrono>

namespace qv::terminal {

OutputRateCap new_output_rate_cap(const RateCapSettings& settings, MonotonicClock::time_point now) {
  OutputRateCap cap;
  cap.tokens = settings.capacity;
  cap.capacity = settings.capacity;
  cap.refill_per_second = settings.refill_per_second;
  cap.last_refill = now;
  return cap;
}

bool take_rate_tokens(OutputRateCap& cap, std::size_t length, MonotonicClock::time_point now) {
  const double elapsed = now > cap.last_refill ? std::chrono::duration<double>(now - cap.last_refill).count() : 0.0;
  cap.last_refill = now;
  const double available = std::min(cap.tokens + elapsed * cap.refill_per_second, cap.capacity);
  const auto needed = static_cast<double>(length);
  if (needed <= available) {
    cap.tokens = available - needed;
    return true;
  }
  cap.tokens = available;
  return false;
}

}  // namespace qv::terminal
