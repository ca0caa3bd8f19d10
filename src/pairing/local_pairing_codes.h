// The pending six-digit codes of local pairing. The control channel draws a
// code for `quillvane pair --local`; a phone claims it on the local server's
// pairing socket. Codes live for a fixed time on the store's own clock and
// are withdrawn after a number of wrong claims, which are charged to the
// oldest live code whatever the phone typed.
//
//   auto codes = new_local_pairing_codes(120000, 5);
//   auto code = begin_local_pairing(*codes);          // "042917"
//   switch (claim_local_pairing_code(*codes, typed).kind) { ... }
//
// Nothing runs on a timer: expired codes are pruned by the next operation.
// A conversation that shows a code may watch it, and is told when a phone
// paired with it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "async/channel.h"
#include "pairing/text_map.h"

namespace qv::pairing {

// Whole milliseconds since the store was made.
using PairingClock = std::function<std::uint64_t()>;
// Fills the span from a secure source; false when none delivers.
using PairingRandom = std::function<bool(std::span<std::uint8_t>)>;

inline constexpr std::uint64_t kDefaultCodeLifetimeMs = 120000;
inline constexpr std::uint32_t kDefaultCodeAttempts = 5;

struct LocalClaimOutcome {
  enum class Kind { WrongCode, Expired, TooManyAttempts, Accepted };
  Kind kind = Kind::Expired;
  std::uint32_t attempts_left = 0;  // WrongCode only
};

enum class LocalPairingError { Rng, CodeSpaceExhausted };
std::string_view local_pairing_error_text(LocalPairingError error);

// What the phone that claimed a code paired as, for the conversation that
// showed it.
struct LocalPairingClaimed {
  std::string device_name;
  std::string machine_name;
};

struct LocalPairingCodes {
  struct Entry {
    std::uint64_t expires_at = 0;
    std::uint64_t issued_at = 0;
    std::uint32_t wrong_attempts = 0;
  };

  PairingClock clock;
  PairingRandom random;
  std::uint64_t lifetime_ms = kDefaultCodeLifetimeMs;
  std::uint32_t attempt_limit = kDefaultCodeAttempts;

  std::mutex mutex;
  TextMap<Entry> table;

  // Code -> the conversation waiting to hear of its claim; its own lock.
  std::mutex watchers_mutex;
  TextMap<async::Sender<LocalPairingClaimed>> watchers;
};

using SharedLocalPairingCodes = std::shared_ptr<LocalPairingCodes>;

// The monotonic clock read from now on (0 should it ever read earlier).
PairingClock monotonic_pairing_clock();
// The operating system's secure random source.
PairingRandom os_pairing_random();

// 0 in either argument means its default (120000 ms, 5 attempts).
SharedLocalPairingCodes new_local_pairing_codes(std::uint64_t lifetime_ms, std::uint32_t attempt_limit,
                                                PairingClock clock = monotonic_pairing_clock(),
                                                PairingRandom random = os_pairing_random());

// A new code, unique among the live ones, six ASCII digits.
std::expected<std::string, LocalPairingError> begin_local_pairing(LocalPairingCodes& codes);

// `code` is compared byte for byte.
LocalClaimOutcome claim_local_pairing_code(LocalPairingCodes& codes, std::string_view code);

// The claim notice of `code` arrives on the receiver; it closes without one
// when the watch is dropped. A second watch of the same code replaces the first.
async::Receiver<LocalPairingClaimed> watch_local_pairing_code(LocalPairingCodes& codes, const std::string& code);
void unwatch_local_pairing_code(LocalPairingCodes& codes, std::string_view code);
// Tells the code's watcher, if any, and forgets it.
void report_local_pairing_claimed(LocalPairingCodes& codes, std::string_view code, LocalPairingClaimed claimed);

}  // namespace qv::pairing
