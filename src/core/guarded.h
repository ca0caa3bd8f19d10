// A value behind its own ordinary (blocking) mutex, reached only under it.
//
//   auto store = context.store.lock();
//   mint_device_credential(*store, ...);   // the lock is released with `store`
//
//   auto status = state.with([](const State& s) { return s.status; });
//
// Holders keep their work short and free of waits (never across a
// suspension point); an exception releases the mutex as it unwinds.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qv::core {

template <class T>
class Guarded {
 public:
  template <class V>
  class Access {
   public:
    Access(std::mutex& mutex, V& value) : lock_(mutex), value_(&value) {}
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    V* value_;
  };

  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Access<T> lock() { return Access<T>(mutex_, value_); }
  Access<const T> lock() const { return Access<const T>(mutex_, value_); }

  // Runs fn(value) under the lock and returns its result.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  auto with(F&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(std::as_const(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// One value shared by several owners (a terminal's tasks and the operations on it).
template <class T>
using SharedGuarded = std::shared_ptr<Guarded<T>>;

template <class T>
SharedGuarded<T> make_guarded(T value = T{}) {
  return std::make_shared<Guarded<T>>(std::move(value));
}

}  // namespace qv::core
