// The per-terminal cap on live output to the attached client: a token
// bucket over chunk bytes, with the counters the pump reports at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "terminal/tunables.h"

namespace qv::terminal {

struct OutputRateCap {
  // The first chunk dropped since the last frame sent.
  std::optional<std::uint64_t> dropped_before_seq;
  double tokens = 0;
  double capacity = 0;
  double refill_per_second = 0;
  MonotonicClock::time_point last_refill;
  std::uint64_t bytes_read = 0;     // bytes of every Output event
  std::uint64_t bytes_sent = 0;     // chunk bytes sent (the throttle notice not counted)
  std::uint64_t bytes_dropped = 0;  // chunk bytes dropped by the cap
  std::uint64_t batches_sent = 0;   // terminal_output frames sent
  std::uint64_t pending_dropped_bytes = 0;  // dropped since the last frame sent
  bool warned = false;
};

// A full bucket.
OutputRateCap new_output_rate_cap(const RateCapSettings& settings, MonotonicClock::time_point now);

// Refills the bucket for the time since the last refill (none when the clock
// went backwards) and takes `length` tokens when it holds that many.
bool take_rate_tokens(OutputRateCap& cap, std::size_t length, MonotonicClock::time_point now);

}  // namespace qv::terminal
