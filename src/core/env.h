#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace qv::core {

// The variable's bytes whenever it is present, valid UTF-8 or not.
std::optional<std::string> env_raw(const char* name);

// The variable's value; one that is not valid UTF-8 counts as unset.
std::optional<std::string> env_var(const char* name);

// The number rule of tunables: an optional "+", then one or more ASCII digits,
// nothing else (no spaces, no sign "-"), and within the range of T.
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
std::optional<T> parse_env_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The parsed variable, or `fallback` when it is unset, not UTF-8 or malformed.
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
T env_number(const char* name, T fallback) {
  auto text = env_var(name);
  if (!text) return fallback;
  return parse_env_number<T>(*text).value_or(fallback);
}

}  // namespace qv::core
