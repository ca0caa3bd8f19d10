// g++'s -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc() at every
// basic block, which clang's libFuzzer runtime does not provide. This shim
// turns those calls into the 8-bit counters libFuzzer understands: each call
// site's return address is hashed into a fixed table registered at start-up.
// trace-cmp hooks are served by libFuzzer itself, except the floating-point
// ones that only g++ emits.

#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* pcs_beg, const std::uintptr_t* pcs_end);
}

#define QV_NO_COVERAGE __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined))

namespace {

constexpr unsigned kCounterBits = 16;
constexpr std::size_t kCounters = std::size_t{1} << kCounterBits;

alignas(64) std::uint8_t counters[kCounters];
// libFuzzer reports coverage through a table of {pc, flags} pairs, one per
// counter. These pcs are slot numbers, not addresses: flags 0 keeps libFuzzer
// from trying to symbolise them as function entries.
std::uintptr_t pc_table[kCounters * 2];

QV_NO_COVERAGE __attribute__((constructor(101))) void register_counters() {
  for (std::size_t i = 0; i < kCounters; ++i) {
    pc_table[2 * i] = i + 1;
    pc_table[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pc_table, pc_table + kCounters * 2);
}

}  // namespace

extern "C" {

QV_NO_COVERAGE void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Fibonacci hashing spreads nearby call sites over the whole table.
  std::size_t slot = static_cast<std::size_t>((pc * 0x9E3779B97F4A7C15ull) >> (64 - kCounterBits));
  std::uint8_t c = counters[slot];
  counters[slot] = static_cast<std::uint8_t>(c + (c != 0xff));
}

QV_NO_COVERAGE void __sanitizer_cov_trace_cmpf(float, float) {}
QV_NO_COVERAGE void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
