#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv::core {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Milliseconds since the Unix epoch, truncated; 0 when the clock reads before 1970.
std::uint64_t now_unix_millis();
std::uint64_t unix_millis(SysTime t);

inline constexpr std::string_view kEpochRfc3339 = "1970-01-01T00:00:00Z";

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC; the fraction only when non-zero,
// trailing zeros dropped. Years outside 0..9999 give kEpochRfc3339.
std::string format_rfc3339(SysTime t);
// The same from whole seconds and a fraction in [0, 1 s), for instants that a
// nanosecond SysTime cannot hold (it spans only the years 1677 to 2262).
std::string format_rfc3339(std::chrono::sys_seconds seconds, std::chrono::nanoseconds fraction);
std::string now_rfc3339();

struct TimeParseError {
  std::string message;  // e.g. "invalid RFC 3339 time: bad month"
};

// Accepts "T"/"t" (or a space) between date and time, an optional fraction of
// any length (kept to nanoseconds), and "Z"/"z" or a "+HH:MM"/"-HH:MM" offset.
// Leap seconds (":60") are refused, and so are instants outside SysTime's
// range. Returns the instant in UTC.
std::expected<SysTime, TimeParseError> parse_rfc3339(std::string_view text);

// Whether the text has the form parse_rfc3339 reads, for any year from 0000
// to 9999 and with a leap second (":60") allowed: a valid RFC 3339
// date-time, whether or not a SysTime can hold its instant.
bool is_rfc3339_date_time(std::string_view text);

}  // namespace qv::core
