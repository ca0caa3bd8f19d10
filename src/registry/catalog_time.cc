#include "registry/catalog_time.h"

#include <chrono>
#include <cstdint>

#include "core/time.h"
#include "core/utf8.h"
#include "registry/catalog.h"

namespace qv::registry {

namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z in Unix milliseconds.
constexpr __int128 kFirstMillis = -62167219200000;
constexpr __int128 kLastMillis = 253402300799999;

// Digits only, read as a signed 128-bit count; none when it does not fit.
std::optional<__int128> parse_millis(std::string_view digits) {
  constexpr __int128 kMax = static_cast<__int128>((~static_cast<unsigned __int128>(0)) >> 1);
  __int128 value = 0;
  for (char c : digits) {
    if (value > (kMax - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> epoch_millis_to_rfc3339(__int128 millis) {
  if (millis < kFirstMillis || millis > kLastMillis) return std::nullopt;
  __int128 seconds = millis / 1000;
  __int128 rest = millis % 1000;
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  return core::format_rfc3339(std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds))),
                              std::chrono::milliseconds(static_cast<std::int64_t>(rest)));
}

std::string normalize_fetched_at(const json::Json* member) {
  if (member == nullptr) return core::now_rfc3339();
  if (member->is_number_integer()) {
    __int128 millis = member->is_number_unsigned() ? static_cast<__int128>(member->get<std::uint64_t>())
                                                   : static_cast<__int128>(member->get<std::int64_t>());
    return epoch_millis_to_rfc3339(millis).value_or(core::now_rfc3339());
  }
  if (member->is_string()) {
    const std::string& text = member->get_ref<const std::string&>();
    std::string_view stripped = core::trim_unicode_whitespace(text);
    // The form decides: a year past what a clock can hold, or a leap
    // second, is still the registry's own time.
    if (core::is_rfc3339_date_time(stripped)) return text;
    if (all_ascii_digits(stripped)) {
      if (auto millis = parse_millis(stripped)) {
        if (auto formatted = epoch_millis_to_rfc3339(*millis)) return *formatted;
      }
    }
  }
  return core::now_rfc3339();
}

}  // namespace qv::registry
