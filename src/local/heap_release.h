// Hands the allocator's free memory back to the system after work that left
// much of it behind: a large message, replies queued for a phone that went
// away, a wave of connections that ended. A trim costs milliseconds with a
// large heap, and strangers can cause waves, so it runs at most once a
// second: a request within the second after a trim runs once that second
// is over. Requests that come while one waits join it, and it runs a
// moment after the latest, once what that work left has been freed.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "async/asio.h"

namespace qv::local {

struct TrimPacing {
  std::chrono::steady_clock::duration every = std::chrono::seconds(1);  // the least time between two trims
  // A request comes as its work ends, just before what it leaves is freed
  // (a coroutine's frame, say): the trim waits this much past the latest.
  std::chrono::steady_clock::duration settle = std::chrono::milliseconds(100);
};

class HeapRelease {
 public:
  using Clock = std::chrono::steady_clock;
  using Pacing = TrimPacing;

  // `trim` hands the memory back: the allocator's own trim unless a test
  // counts the calls instead.
  explicit HeapRelease(std::function<void()> trim = {}, Pacing pacing = {});

  // Never inside the call: on `executor`, after the caller's work (a frame
  // being destroyed, say) is done, so what it frees is handed back too.
  void request(async::asio::any_io_executor executor) const;

  struct Pace {
    std::function<void()> trim;
    Pacing pacing;
    std::mutex mutex;
    Clock::time_point last{};  // the latest trim
    Clock::time_point due{};   // of the one to come
    bool pending = false;
  };

 private:
  std::shared_ptr<Pace> pace_;
};

}  // namespace qv::local
