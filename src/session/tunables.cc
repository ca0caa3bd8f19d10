#include "session/tunables.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace qv::session {
namespace {

// Digits with an optional leading "+", within 128 bits.
std::optional<unsigned __int128> parse_u128(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parse_u128(text);
  if (!magnitude || text.starts_with('+')) return std::nullopt;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(-static_cast<__int128>(*magnitude));
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace

std::uint64_t acp_sigterm_ms() { return core::env_number<std::uint64_t>("QUILLVANE_DM_ACP_SIGTERM_MS", 10000); }

std::uint64_t acp_graceful_ms() { return core::env_number<std::uint64_t>("QUILLVANE_DM_ACP_GRACEFUL_MS", 60000); }

unsigned __int128 chunk_flush_ms() {
  auto text = core::env_var("QUILLVANE_DM_CHUNK_FLUSH_MS");
  if (!text) return 80;
  return parse_u128(*text).value_or(80);
}

std::int64_t acp_idle_ms(std::int64_t fallback) {
  auto text = core::env_var("QUILLVANE_DM_ACP_IDLE_MS");
  if (!text) return fallback;
  return parse_i64(*text).value_or(fallback);
}

std::uint64_t turn_persist_ms() {
  // A day at most: timers further out than that are no bound at all.
  constexpr std::uint64_t kMax = 86400000;
  std::uint64_t ms = core::env_number<std::uint64_t>("QUILLVANE_DM_TURN_PERSIST_MS", 1000);
  return ms == 0 || ms > kMax ? 1000 : ms;
}

std::uint64_t record_hold_ms() {
  constexpr std::uint64_t kMax = 86400000;
  std::uint64_t ms = core::env_number<std::uint64_t>("QUILLVANE_DM_RECORD_HOLD_MS", 30000);
  return ms > kMax ? 30000 : ms;
}

std::uint64_t session_line_messages() {
  std::uint64_t n = core::env_number<std::uint64_t>("QUILLVANE_DM_SESSION_LINE_MESSAGES", 32);
  return n == 0 ? 32 : n;
}

std::uint64_t session_line_bytes() {
  std::uint64_t n = core::env_number<std::uint64_t>("QUILLVANE_DM_SESSION_LINE_BYTES", 1048576);
  return n == 0 ? 1048576 : n;
}

std::uint64_t device_waiting_bytes() {
  constexpr std::uint64_t kDefault = 32ull << 20;
  std::uint64_t n = core::env_number<std::uint64_t>("QUILLVANE_DM_DEVICE_WAITING_BYTES", kDefault);
  return n == 0 ? kDefault : n;
}

std::uint64_t history_turn_page_size() {
  std::uint64_t n = core::env_number<std::uint64_t>("QUILLVANE_HISTORY_TURN_PAGE_SIZE", 4);
  return n == 0 ? 4 : n;
}

GzipThresholds binary_history_gzip_thresholds() {
  GzipThresholds t;
  t.min_bytes = core::env_number<std::uint64_t>("QUILLVANE_HISTORY_BINARY_GZIP_MIN_BYTES", 1048576);
  if (auto text = core::env_var("QUILLVANE_HISTORY_BINARY_GZIP_MIN_RATIO")) {
    double ratio = 0;
    const char* end = text->data() + text->size();
    auto [p, ec] = std::from_chars(text->data(), end, ratio);
    // from_chars takes no leading "+"; a number must fill the whole text.
    if (ec == std::errc() && p == end && !text->empty() && std::isfinite(ratio) && ratio > 0 && ratio <= 1) {
      t.min_ratio = ratio;
    }
  }
  return t;
}

}  // namespace qv::session
