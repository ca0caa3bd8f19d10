// Keeps the read buffer of a large message for the next one, for an idle
// second at most. A phone that sends large messages in a row then reads each
// into pages the process has already, instead of the allocator mapping a
// fresh block (and the system faulting its pages in) for every message; a
// frame's block is also made once at the frame's size rather than doubled
// up to it. One buffer is kept, of at most kLargest bytes: what it adds to
// the memory of the messages being handled stays small beside them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>

#include "async/asio.h"
#include "local/heap_release.h"

namespace qv::local {

class SpareReadBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  // A buffer of `large` to `largest` bytes is worth keeping; it is given
  // back once none has been kept or taken for `keep`, and `heap` is then
  // asked to hand the memory back.
  explicit SpareReadBuffer(HeapRelease heap = HeapRelease(), std::size_t large = kLarge,
                           std::size_t largest = kLargest, Clock::duration keep = std::chrono::seconds(1));

  // Room in `buffer` for `bytes` more, with what it holds kept: the spare's
  // block when it is large enough, else one block of that size.
  void make_room(boost::beast::flat_buffer& buffer, std::size_t bytes);

  // Takes `buffer`'s block, emptied, when it is worth keeping and larger
  // than the one kept; otherwise the block is freed. `buffer` is left
  // without one.
  void keep(boost::beast::flat_buffer& buffer, const async::asio::any_io_executor& executor);

  // The capacity of the kept buffer, 0 when none is.
  std::size_t kept_capacity() const;

  static constexpr std::size_t kLarge = std::size_t{1} << 20;
  static constexpr std::size_t kLargest = std::size_t{8} << 20;

  struct State {
    HeapRelease heap;
    std::size_t large = 0;
    std::size_t largest = 0;
    Clock::duration keep{};
    mutable std::mutex mutex;
    std::optional<boost::beast::flat_buffer> kept;
    Clock::time_point used{};  // the latest keep or take
    bool armed = false;        // a timer will look at the kept buffer
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::local
