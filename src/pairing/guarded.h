// A value behind its own ordinary mutex, reached only through a lock.
//
//   auto store = context.store.lock();
//   mint_device_credential(*store, ...);   // the lock is released with `store`
//
// Holders keep their work free of waits and of other locks of the pairing
// context; a C++ exception releases the mutex as it unwinds.
#pragma once

#include <mutex>
#include <utility>

namespace qv::pairing {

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

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace qv::pairing
