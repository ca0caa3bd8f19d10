// A count of bytes held against a cap, shared between threads: the inbound
// messages of all session connections, or what is queued for one of them.
#pragma once

#include <atomic>
#include <cstddef>

namespace qv::local {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t cap) : cap_(cap) {}

  // Holds `bytes` more when they fit under the cap; false (nothing held) otherwise.
  bool try_take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > cap_ || held > cap_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  // The same, except that when they do not fit, `held` (what the caller
  // holds) is given back in the same step: a refused message's share is
  // free for the others at once, and no other taker finds the budget full
  // on its account and is refused too.
  bool try_take_or_give_back(std::size_t bytes, std::size_t held) {
    std::size_t now = held_.load(std::memory_order_relaxed);
    bool fits = false;
    do {
      fits = bytes <= cap_ && now <= cap_ - bytes;
    } while (!held_.compare_exchange_weak(now, fits ? now + bytes : now - held, std::memory_order_relaxed));
    return fits;
  }
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t cap() const { return cap_; }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace qv::local
