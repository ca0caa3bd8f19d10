// Reading a request's query parameters and body fields. Nothing here
// refuses: a value of the wrong form counts as absent, and each route
// applies its own default or refusal.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace qv::router {

using Query = std::map<std::string, std::string>;
using Body = std::optional<json::Json>;

// The parameter's text, unchanged; an empty text counts as present.
std::optional<std::string> query_text(const Query& query, const std::string& name);

// An optional "+" or "-", then one or more ASCII digits and nothing else,
// within T's range.
template <std::signed_integral T>
std::optional<T> parse_query_integer(std::string_view text) {
  std::string_view digits = text;
  if (text.starts_with('+')) {
    text.remove_prefix(1);  // from_chars takes no "+"
    digits = text;
  } else if (text.starts_with('-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <std::signed_integral T>
std::optional<T> query_integer(const Query& query, const std::string& name) {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return parse_query_integer<T>(it->second);
}

// The field when the body is an object holding it; null otherwise.
const json::Json* body_field(const Body& body, std::string_view key);

// The field's text when it is a JSON string.
std::optional<std::string> body_text(const Body& body, std::string_view key);

// The field's value when it is a JSON boolean, else `fallback`.
bool body_flag(const Body& body, std::string_view key, bool fallback);

// The field when it is a JSON array / object; null otherwise.
const json::Json* body_list(const Body& body, std::string_view key);
const json::Json* body_object(const Body& body, std::string_view key);

}  // namespace qv::router
