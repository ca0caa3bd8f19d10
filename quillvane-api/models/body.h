// The three JSON bodies read from request text. The value of a key that is
// no field of the body is checked and skipped without being built, at any
// depth, so deep nesting there costs no stack.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string_view>

#include "json/codec.h"
#include "quillvane-api/models/requests.h"

namespace qv::api {

namespace detail {

template <class T>
constexpr auto field_keys() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    json::Record<T>::fields);
}

template <class T>
struct BodyRecord {
  using type = T;
};
template <class T>
struct BodyRecord<std::optional<T>> {
  using type = T;
};

}  // namespace detail

// Errors carry the field path, the message, the position and the class
// (data against syntax or end of text).
template <class T>
std::expected<T, json::ReadError> parse_body(std::string_view text) {
  static constexpr auto keys = detail::field_keys<typename detail::BodyRecord<T>::type>();
  auto doc = json::parse_doc(text, keys);
  if (!doc) return std::unexpected(json::classified(std::move(doc.error()), true));
  return json::read_doc<T>(*doc);
}

inline std::expected<CreateSessionRequest, json::ReadError> parse_create_session_body(std::string_view text) {
  return parse_body<CreateSessionRequest>(text);
}
inline std::expected<SetModelOptionOrderRequest, json::ReadError> parse_set_model_option_order_body(
    std::string_view text) {
  return parse_body<SetModelOptionOrderRequest>(text);
}
// The literal null (after blanks) is no body.
inline std::expected<std::optional<CancelSessionRequest>, json::ReadError> parse_cancel_session_body(
    std::string_view text) {
  return parse_body<std::optional<CancelSessionRequest>>(text);
}

}  // namespace qv::api
