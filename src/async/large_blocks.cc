#include "async/large_blocks.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_POISON_KEPT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QV_POISON_KEPT 1
#endif
#ifdef QV_POISON_KEPT
#include <sanitizer/asan_interface.h>
#endif

namespace qv::async {
namespace {

// A kept block is freed memory to its last owner: any touch of it is
// reported, as a use after poison. The rest of a taken block beyond what was
// asked for stays poisoned, so a read past the end is reported too.
void set_poisoned(void* block, std::size_t size, bool poisoned) {
#ifdef QV_POISON_KEPT
  if (poisoned) {
    ASAN_POISON_MEMORY_REGION(block, size);
  } else {
    ASAN_UNPOISON_MEMORY_REGION(block, size);
  }
#else
  (void)block, (void)size, (void)poisoned;
#endif
}

}  // namespace

#ifdef QV_POISON_KEPT
const bool LargeBlocks::poisons_kept = true;
#else
const bool LargeBlocks::poisons_kept = false;
#endif

LargeBlocks::LargeBlocks(Limits limits) : limits_(limits) {}

LargeBlocks::~LargeBlocks() {
  {
    std::lock_guard holders(holders_mutex_);
    holders_ = std::min(holders_, 1);
  }
  disable();
  free_all();
}

void* LargeBlocks::take(std::size_t size) {
  if (!on_.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard lock(mutex_);
  std::size_t best = count_;
  for (std::size_t i = 0; i < count_; ++i) {
    const std::size_t s = kept_[i].size;
    if (s >= size && s / 2 <= size && (best == count_ || s < kept_[best].size)) best = i;
  }
  if (best == count_) return nullptr;
  void* block = remove(best).block;
  set_poisoned(block, size, false);
  return block;
}

bool LargeBlocks::keep(void* block, std::size_t asked) {
  if (!block || asked < limits_.smallest || asked > limits_.largest || !on_.load(std::memory_order_relaxed)) {
    return false;
  }
  const std::size_t size = ::malloc_usable_size(block);
  if (size > limits_.total) return false;
  std::array<void*, kSlots> dropped{};
  std::size_t drops = 0;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (!on_.load(std::memory_order_relaxed)) return false;
    // Room by age: the oldest kept block is the least likely to be asked for.
    while (count_ == kSlots || bytes_ + size > limits_.total) {
      std::size_t oldest = 0;
      for (std::size_t i = 1; i < count_; ++i) {
        if (kept_[i].since < kept_[oldest].since) oldest = i;
      }
      dropped[drops++] = remove(oldest).block;
    }
    // Poisoned before another thread can take it and unpoison it.
    set_poisoned(block, size, true);
    kept_[count_++] = {block, size, Clock::now()};
    bytes_ += size;
    first = count_ == 1;
  }
  // The reaper sleeps while nothing is kept.
  if (first) changed_.notify_all();
  for (std::size_t i = 0; i < drops; ++i) std::free(dropped[i]);
  return true;
}

void LargeBlocks::enable() {
  std::lock_guard holders(holders_mutex_);
  if (holders_++ > 0) return;
  {
    std::lock_guard lock(mutex_);
    on_.store(true, std::memory_order_relaxed);
  }
  reaper_.emplace([this] { reap(); });
}

void LargeBlocks::disable() {
  std::lock_guard holders(holders_mutex_);
  if (holders_ == 0 || --holders_ > 0) return;
  {
    std::lock_guard lock(mutex_);
    on_.store(false, std::memory_order_relaxed);
  }
  changed_.notify_all();
  reaper_->join();
  reaper_.reset();
  free_all();
}

void LargeBlocks::free_all() {
  std::array<void*, kSlots> dropped{};
  std::size_t drops = 0;
  {
    std::lock_guard lock(mutex_);
    while (count_ > 0) dropped[drops++] = remove(count_ - 1).block;
  }
  for (std::size_t i = 0; i < drops; ++i) std::free(dropped[i]);
}

std::size_t LargeBlocks::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t LargeBlocks::kept_count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void LargeBlocks::reap() {
  std::unique_lock lock(mutex_);
  while (on_.load(std::memory_order_relaxed)) {
    if (count_ == 0) {
      changed_.wait(lock);
      continue;
    }
    Clock::time_point due = Clock::time_point::max();
    std::array<void*, kSlots> dropped{};
    std::size_t drops = 0;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < count_;) {
      if (now - kept_[i].since >= limits_.idle) {
        dropped[drops++] = remove(i).block;
      } else {
        due = std::min(due, kept_[i].since + limits_.idle);
        ++i;
      }
    }
    if (drops > 0) {
      lock.unlock();
      for (std::size_t i = 0; i < drops; ++i) std::free(dropped[i]);
      // A block under the mmap threshold went back to an arena, which
      // keeps a free top below the trim threshold.
      ::malloc_trim(0);
      lock.lock();
      continue;
    }
    changed_.wait_until(lock, due);
  }
}

LargeBlocks::Kept LargeBlocks::remove(std::size_t i) {
  Kept taken = kept_[i];
  kept_[i] = kept_[--count_];
  bytes_ -= taken.size;
  return taken;
}

LargeBlocks& large_blocks() {
  // Built on first use, which may come before main, and never destroyed:
  // static destructors still free blocks.
  alignas(LargeBlocks) static unsigned char storage[sizeof(LargeBlocks)];
  static LargeBlocks* const blocks = new (storage) LargeBlocks(LargeBlocks::Limits{});
  return *blocks;
}

}  // namespace qv::async

// Every allocation passes here; only large ones reach the cache.
namespace {

constexpr std::size_t kSmallestKept = qv::async::LargeBlocks::Limits{}.smallest;

void* allocate_or_take(std::size_t size) {
  if (size >= kSmallestKept) {
    if (void* block = qv::async::large_blocks().take(size)) return block;
  }
  for (;;) {
    if (void* block = std::malloc(size ? size : 1)) return block;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

// Every form that does not ask for alignment: a form left to the C++ library
// (or to a sanitizer's runtime) would free what ours allocated, or the
// other way round.
void* operator new(std::size_t size) { return allocate_or_take(size); }
void* operator new[](std::size_t size) { return allocate_or_take(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate_or_take(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t size) noexcept {
  if (size >= kSmallestKept && qv::async::large_blocks().keep(block, size)) return;
  std::free(block);
}
