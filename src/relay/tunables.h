// The tunables of one relay connection (keepalive, outbound cap), read at
// every connection so a changed value applies from the next one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qv::relay {

inline constexpr char kPingSecsVar[] = "QUILLVANE_DM_RELAY_PING_SECS";
inline constexpr char kIdleSecsVar[] = "QUILLVANE_DM_RELAY_IDLE_SECS";
// Bytes queued for one connection past which it is given up (default 64 MiB).
inline constexpr char kOutboundCapVar[] = "QUILLVANE_DM_RELAY_OUTBOUND_CAP_BYTES";
inline constexpr std::size_t kDefaultOutboundCapBytes = std::size_t{64} << 20;

// The variable as whole seconds: an optional "+" then decimal digits only,
// at most 2^64 - 1, not zero; anything else (unset, not UTF-8, blanks, a
// sign "-", letters, too large) is none.
std::optional<std::uint64_t> env_positive_secs(const char* name);

struct Keepalive {
  std::chrono::seconds ping_period{10};
  // Never less than twice the ping period.
  std::chrono::seconds idle_limit{30};
};

// From the two variables; periods past what a clock can hold are capped.
Keepalive read_keepalive();

// The same rule for given values (defaults 10 and 30).
Keepalive keepalive_from(std::optional<std::uint64_t> ping_secs, std::optional<std::uint64_t> idle_secs);

// The outbound cap of the next connection, read by the same rule.
std::size_t read_outbound_cap();

}  // namespace qv::relay
