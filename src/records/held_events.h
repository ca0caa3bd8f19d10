// What the record store holds of its sessions' events beside their logs: a
// whole history after a write or a full read, kept for the next of either,
// and the coalesced blocks that page reads parsed, kept for the next page.
// Bounded in total, counted in the log bytes they stand for; past the
// budget the least recently used goes first. Not locked: the store uses it
// under its map lock, and frees what it hands back after that lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/json.h"

namespace qv::records {

class HeldEvents {
 public:
  using Events = std::shared_ptr<std::vector<json::Json>>;
  using Clock = std::chrono::steady_clock;
  // Let go of, to be freed by the caller outside its lock.
  using Released = std::vector<Events>;

  explicit HeldEvents(std::uint64_t budget) : budget_(budget) {}

  // A session's whole history, or null.
  Events whole(const std::string& id, Clock::time_point now);
  // Takes the whole history out, for a write to add to it.
  Events take_whole(const std::string& id, Released& released);
  void put_whole(const std::string& id, Events events, std::uint64_t bytes, Clock::time_point now, Released& released);

  // The coalesced events of raw events [first, end) of the session's log as
  // its index of `generation` describes it, or null.
  Events block(const std::string& id, std::uint64_t generation, std::uint64_t first, std::uint64_t end,
               Clock::time_point now);
  void put_block(const std::string& id, std::uint64_t generation, std::uint64_t first, std::uint64_t end,
                 Events events, std::uint64_t bytes, Clock::time_point now, Released& released);

  // Everything of one session, or its blocks only.
  void forget(const std::string& id, Released& released);
  void forget_blocks(const std::string& id, Released& released);
  // What was not used for `unused`; the number of sessions that lost something.
  std::size_t drop_unused(Clock::time_point now, Clock::duration unused, Released& released);

  bool holds(const std::string& id) const { return by_id_.contains(id); }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t budget() const { return budget_; }
  // A smaller budget lets go at once of what no longer fits.
  void set_budget(std::uint64_t budget, Released& released);

 private:
  struct Entry {
    std::string id;
    bool whole = false;
    std::uint64_t generation = 0;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    Events events;
    std::uint64_t bytes = 0;
    Clock::time_point used{};
  };
  using Order = std::list<Entry>;  // most recently used first

  Order::iterator find(const std::string& id, bool whole, std::uint64_t generation, std::uint64_t first);
  void put(Entry entry, Released& released);
  void erase(Order::iterator it, Released& released);
  void fit(Released& released);

  std::uint64_t budget_;
  std::uint64_t bytes_ = 0;
  Order order_;
  std::unordered_map<std::string, std::vector<Order::iterator>> by_id_;
};

}  // namespace qv::records
