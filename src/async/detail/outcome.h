#pragma once

// The result of a piece of work carried across threads: a value (or nothing, for
// void) or the exception it threw.

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv::async::detail {

template <class T>
class Outcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  template <class F>
  static Outcome capture(F& fn) noexcept {
    Outcome o;
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        o.state_.template emplace<1>();
      } else {
        o.state_.template emplace<1>(fn());
      }
    } catch (...) {
      o.state_.template emplace<2>(std::current_exception());
    }
    return o;
  }

  template <class... A>
  void set_value(A&&... a) {
    state_.template emplace<1>(std::forward<A>(a)...);
  }
  void set_exception(std::exception_ptr e) { state_.template emplace<2>(std::move(e)); }

  // The value, or rethrows the captured exception.
  T get() && {
    if (state_.index() == 2) std::rethrow_exception(std::get<2>(state_));
    if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(state_));
  }

 private:
  std::variant<std::monostate, Value, std::exception_ptr> state_;
};

}  // namespace qv::async::detail
