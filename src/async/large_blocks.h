// Freed large blocks kept a moment for the next request of their size.
//
// A phone's large message passes through a few blocks of about its size: the
// frame, the text read out of it, the reply. With the allocator's thresholds
// fixed (runtime.h), a block of 4 MiB is a mapping of its own: freed, it goes
// back to the system, and the next message's block is mapped fresh and its
// pages faulted in one by one, which costs more than the copying into it. A
// kept block serves the next message instead, and goes back once idle.
//
// The process's own cache sits behind operator new and delete and is off
// until a runtime turns it on; only blocks of `smallest` to `largest` bytes
// reach it, so small allocations pay one comparison.
//
// Under AddressSanitizer a kept block is poisoned until it is taken, so that
// a use after free of a large block is still reported with the cache on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>

namespace qv::async {

class LargeBlocks {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether kept blocks are poisoned: an AddressSanitizer build.
  static const bool poisons_kept;

  struct Limits {
    std::size_t smallest = std::size_t{1} << 20;  // a block worth keeping
    std::size_t largest = std::size_t{8} << 20;   // larger ones go with their message
    // All kept blocks together: a 4 MiB message sent in fragments passes
    // through blocks of 1 to 8 MiB as its buffer doubles, then its text
    // and its reply take 4 MiB more each.
    std::size_t total = std::size_t{24} << 20;
    Clock::duration idle = std::chrono::seconds(1);
  };

  // Off until enabled.
  explicit LargeBlocks(Limits limits);
  // Frees what is kept.
  ~LargeBlocks();
  LargeBlocks(const LargeBlocks&) = delete;
  LargeBlocks& operator=(const LargeBlocks&) = delete;

  // A kept block of `size` to twice `size` bytes (the smallest such), or
  // nullptr; its first `size` bytes unpoisoned. Blocks come from malloc and
  // go back with free.
  void* take(std::size_t size);
  // Keeps `block` (from malloc, `asked` bytes asked for) when on and that
  // size is worth keeping, freeing the oldest kept ones past the total;
  // false leaves it to the caller.
  bool keep(void* block, std::size_t asked);

  // While one or more holders have it on, blocks are kept, and a thread
  // frees those idle for `idle`, then trims the heap. Off, every block is
  // freed.
  void enable();
  void disable();
  // Frees every kept block.
  void free_all();

  std::size_t kept_bytes() const;
  std::size_t kept_count() const;
  const Limits& limits() const { return limits_; }

 private:
  struct Kept {
    void* block = nullptr;
    std::size_t size = 0;
    Clock::time_point since{};
  };
  static constexpr std::size_t kSlots = 16;

  void reap();
  // Takes slot `i` out; the caller holds the lock.
  Kept remove(std::size_t i);

  const Limits limits_;
  std::mutex holders_mutex_;  // enable and disable, one at a time
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Kept kept_[kSlots];
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  int holders_ = 0;
  std::atomic<bool> on_ = false;  // read unlocked first, so that off costs no lock
  std::optional<std::thread> reaper_;
};

// The process's own, behind operator new and delete; never destroyed, so a
// block freed during exit still finds it.
LargeBlocks& large_blocks();

}  // namespace qv::async
