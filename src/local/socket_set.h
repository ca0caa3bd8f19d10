// The upgraded WebSockets of one local run (session and pairing), so the
// daemon can close them all when it stops. Each entry is the connection's own
// way of closing itself on its own strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "async/asio.h"

namespace qv::local {

class LocalSocketSet {
 public:
  // The id to remove it by. Once the set is closing, `close` runs at once.
  std::uint64_t add(std::function<void()> close);
  void remove(std::uint64_t id);
  // Runs every entry's close, and every later one's as it is added.
  void close_all();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::function<void()>> closers_;
  std::uint64_t next_id_ = 0;
  bool closing_ = false;
};

// Waits until the set is empty, at most `limit`.
async::Task<void> wait_until_empty(const LocalSocketSet& sockets, std::chrono::steady_clock::duration limit);

}  // namespace qv::local
