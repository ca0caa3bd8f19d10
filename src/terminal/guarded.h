// A value behind an ordinary (blocking) mutex, shared between a terminal's
// tasks and the operations on it. Held only for short copies and updates,
// never across a suspension point.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qv::terminal {

template <class T>
struct Guarded {
  Guarded() = default;
  explicit Guarded(T initial) : value(std::move(initial)) {}

  // Runs fn(value) under the lock and returns its result.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex);
    return std::forward<F>(fn)(value);
  }

  std::mutex mutex;
  T value{};  // read and written only while `mutex` is held
};

template <class T>
using SharedGuarded = std::shared_ptr<Guarded<T>>;

template <class T>
SharedGuarded<T> make_guarded(T value = T{}) {
  return std::make_shared<Guarded<T>>(std::move(value));
}

}  // namespace qv::terminal
