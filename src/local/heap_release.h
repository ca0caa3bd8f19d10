// Hands the allocator's free memory back to the system after work that left
// much of it behind: a large message, replies queued for a phone that went
// away, a wave of connections that ended. A trim costs milliseconds with a
// large heap, and strangers can cause waves, so it runs at most once a
// second: a request within the second after a trim runs once that second
// is over.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "async/asio.h"

namespace qv::local {

class HeapRelease {
 public:
  HeapRelease() : pace_(std::make_shared<Pace>()) {}

  // Never inside the call: on `executor`, after the caller's work (a frame
  // being destroyed, say) is done, so what it frees is handed back too.
  void request(async::asio::any_io_executor executor) const;

 private:
  struct Pace {
    std::mutex mutex;
    std::chrono::steady_clock::time_point last{};
    bool pending = false;
  };
  std::shared_ptr<Pace> pace_;
};

}  // namespace qv::local
