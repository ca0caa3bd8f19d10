// The upgraded WebSockets of one local run (session and pairing), so the
// daemon can close them all when it stops, and what they share. Each entry
// is the connection's own way of closing itself on its own strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "async/asio.h"
#include "local/byte_budget.h"
#include "local/heap_release.h"
#include "local/local_limits.h"
#include "local/unauthenticated_sockets.h"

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

// The server's open connections. Once they have fallen to half of the most
// there were since memory was last handed back (and that was many), the
// allocator's free memory goes back to the system: what thousands of ended
// connections used would otherwise stay with the process, pinned by the
// few small blocks that live on among it.
class OpenConnections {
 public:
  explicit OpenConnections(HeapRelease heap) : heap_(std::move(heap)) {}

  // Counts one connection, running on `strand`, for as long as it lives.
  class Held {
   public:
    Held(OpenConnections& count, async::asio::any_io_executor strand) : count_(count), strand_(std::move(strand)) {
      count_.opened();
    }
    ~Held() { count_.closed(strand_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    OpenConnections& count_;
    async::asio::any_io_executor strand_;
  };

 private:
  void opened();
  void closed(const async::asio::any_io_executor& strand);

  const HeapRelease heap_;
  std::mutex mutex_;
  std::size_t open_ = 0;
  std::size_t high_ = 0;  // the most open since memory was last handed back
};

// What the sockets of one local run share; the server owns it, and it
// outlives every connection.
struct LocalSocketShared {
  explicit LocalSocketShared(const LocalServerLimits& given, HeapRelease given_heap = HeapRelease())
      : limits(given),
        inbound(given.inbound_bytes),
        strangers(given.unauthenticated_sockets, given.unauthenticated_bytes, given.moment),
        heap(std::move(given_heap)),
        connections(heap) {}

  const LocalServerLimits limits;
  LocalSocketSet open;  // the upgraded WebSockets
  ByteBudget inbound;   // bytes of session messages being read or handled
  UnauthenticatedSockets strangers;
  HeapRelease heap;
  OpenConnections connections;  // every accepted connection, upgraded or not
  // Runs as an upgraded socket has moved into its WebSocket, before the
  // answer to the upgrade is written; tests act in that moment through it.
  std::function<void()> upgrading;
  // The source a peer's connections count under among strangers. Tests that
  // stand for many hosts with loopback's many addresses key by the address.
  std::function<std::string(const boost::asio::ip::address&)> source_of = stranger_source;
};

// Waits until the set is empty, at most `limit`.
async::Task<void> wait_until_empty(const LocalSocketSet& sockets, std::chrono::steady_clock::duration limit);

}  // namespace qv::local
