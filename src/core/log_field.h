#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qv::core::log {

// A field value borrowed for the length of one log call. Strings are views:
// temporaries such as `err.message()` live until the call returns.
class Value {
 public:
  using Variant = std::variant<std::string_view, std::int64_t, std::uint64_t, bool, double>;

  Value(std::string_view s) : v_(s) {}
  Value(const char* s) : v_(std::string_view(s)) {}
  Value(const std::string& s) : v_(std::string_view(s)) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  template <std::signed_integral T>
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : v_(static_cast<std::uint64_t>(u)) {}

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

struct Field {
  std::string_view key;
  Value value;
};

// Call sites pass a braced list; code that builds fields at run time (an
// optional field, say) passes a span over its own array or vector.
using Fields = std::initializer_list<Field>;
using FieldList = std::span<const Field>;

// A named stretch of work (an operation, a validation step) that events can be
// written inside; shown before the target as "outer:inner: ". Passed
// explicitly rather than kept per thread, so it stays right across co_await.
struct Span {
  std::string_view name;
  const Span* parent = nullptr;
};

}  // namespace qv::core::log
