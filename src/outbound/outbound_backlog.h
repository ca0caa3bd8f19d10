// What one connection's writer has not taken yet, counted in messages and
// bytes: the sink adds what it queues, the writer subtracts what it takes. A
// relay that stops reading would otherwise make the queue grow without end.
//
//   auto backlog = std::make_shared<OutboundBacklog>(64 << 20, [&] { link_over.notify_one(); });
//   replug_relay_outbound(sink, std::move(tx), {.backlog = backlog});
//   ...                                        // the writer, for each message it takes:
//   backlog->taken(message.data.size());
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace qv::outbound {

class OutboundBacklog {
 public:
  // `on_overflow` runs once, under the sink's sender lock, when a message
  // would take the queue past `cap_bytes`: it must not call into the sink.
  OutboundBacklog(std::size_t cap_bytes, std::function<void()> on_overflow)
      : cap_bytes_(cap_bytes), on_overflow_(std::move(on_overflow)) {}

  // Counts a message the sink is about to queue; false (nothing counted) when
  // it would pass the cap. A message alone in an empty queue always fits, so
  // one larger than the cap still leaves.
  bool admit(std::size_t bytes) {
    const std::size_t queued = bytes_.load(std::memory_order_relaxed);
    if (queued != 0 && queued + bytes > cap_bytes_) {
      if (!overflowed_.exchange(true) && on_overflow_) on_overflow_();
      return false;
    }
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    messages_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // The writer took a message of `bytes` (its size when it was admitted).
  void taken(std::size_t bytes) {
    bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    messages_.fetch_sub(1, std::memory_order_relaxed);
  }

  std::uint64_t messages() const { return messages_.load(std::memory_order_relaxed); }
  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::size_t cap_bytes() const { return cap_bytes_; }
  bool overflowed() const { return overflowed_.load(); }

 private:
  const std::size_t cap_bytes_;
  std::function<void()> on_overflow_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::uint64_t> messages_{0};
  std::atomic<bool> overflowed_{false};
};

}  // namespace qv::outbound
