// Writing a reply model, list or map as compact JSON text.
//
// Records, lists, options, enumerations and scalars are written straight to
// text, in the order and form their Json value would have (fields in
// declaration order, an absent optional field left out): a long list is
// never built as a Json value first. Anything else goes through its Json.
#pragma once

#include <charconv>
#include <string>
#include <type_traits>
#include <vector>

#include "json/codec.h"
#include "json/writer.h"
#include "quillvane-api/models/written_json.h"

namespace qv::api {

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
void append_model(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, WrittenJson>) {
    json::append_written(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    json::append_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<T, double>) {
    json::append_float(out, v);
  } else if constexpr (json::is_optional<T>::value) {
    if (v) {
      append_model(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_model(out, v[i]);
    }
    out.push_back(']');
  } else if constexpr (requires { json::EnumNames<T>::names; }) {
    json::append_string(out, json::enum_name(v));
  } else if constexpr (requires { json::Record<T>::fields; }) {
    out.push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if constexpr (json::is_optional<std::remove_cvref_t<decltype(m)>>::value) {
                  if (!m && f.presence != json::Presence::Required) return;
                }
                if (!first) out.push_back(',');
                first = false;
                json::append_string(out, f.key);
                out.push_back(':');
                append_model(out, m);
              }(),
              ...);
        },
        json::Record<T>::fields);
    out.push_back('}');
  } else {
    json::Json value;
    json::write(value, v);
    json::append(out, value);
  }
}

}  // namespace detail

template <class T>
std::string write_json(const T& model) {
  std::string out;
  out.reserve(128);
  detail::append_model(out, model);
  return out;
}

inline std::string write_json(WrittenJson&& written) {
  return written.segments.empty() ? std::move(written.text) : joined(written);
}

// The model's text added to `out`: a long list written one element at a time.
template <class T>
void append_json(std::string& out, const T& model) {
  detail::append_model(out, model);
}

}  // namespace qv::api
