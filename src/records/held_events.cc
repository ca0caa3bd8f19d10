#include "records/held_events.h"

#include <algorithm>
#include <utility>

namespace qv::records {

HeldEvents::Order::iterator HeldEvents::find(const std::string& id, bool whole, std::uint64_t generation,
                                             std::uint64_t first) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return order_.end();
  for (Order::iterator entry : it->second) {
    if (entry->whole == whole && (whole || (entry->generation == generation && entry->first == first))) return entry;
  }
  return order_.end();
}

void HeldEvents::erase(Order::iterator it, Released& released) {
  auto& of_id = by_id_[it->id];
  std::erase(of_id, it);
  if (of_id.empty()) by_id_.erase(it->id);
  bytes_ -= it->bytes;
  released.push_back(std::move(it->events));
  order_.erase(it);
}

void HeldEvents::fit(Released& released) {
  while (bytes_ > budget_ && !order_.empty()) erase(std::prev(order_.end()), released);
}

void HeldEvents::put(Entry entry, Released& released) {
  if (auto old = find(entry.id, entry.whole, entry.generation, entry.first); old != order_.end()) {
    erase(old, released);
  }
  // What alone passes the budget is not held at all.
  if (entry.bytes > budget_) {
    released.push_back(std::move(entry.events));
    return;
  }
  bytes_ += entry.bytes;
  order_.push_front(std::move(entry));
  by_id_[order_.front().id].push_back(order_.begin());
  fit(released);
}

HeldEvents::Events HeldEvents::whole(const std::string& id, Clock::time_point now) {
  auto it = find(id, true, 0, 0);
  if (it == order_.end()) return nullptr;
  it->used = now;
  order_.splice(order_.begin(), order_, it);
  return it->events;
}

HeldEvents::Events HeldEvents::take_whole(const std::string& id, Released& released) {
  auto it = find(id, true, 0, 0);
  if (it == order_.end()) return nullptr;
  Events events = it->events;
  erase(it, released);
  released.pop_back();  // the caller has it
  return events;
}

void HeldEvents::put_whole(const std::string& id, Events events, std::uint64_t bytes, Clock::time_point now,
                           Released& released) {
  put(Entry{id, true, 0, 0, 0, std::move(events), bytes, now}, released);
}

HeldEvents::Events HeldEvents::block(const std::string& id, std::uint64_t generation, std::uint64_t first,
                                     std::uint64_t end, Clock::time_point now) {
  auto it = find(id, false, generation, first);
  // A block that has grown at the log's end since it was read is read again.
  if (it == order_.end() || it->end != end) return nullptr;
  it->used = now;
  order_.splice(order_.begin(), order_, it);
  return it->events;
}

void HeldEvents::put_block(const std::string& id, std::uint64_t generation, std::uint64_t first, std::uint64_t end,
                           Events events, std::uint64_t bytes, Clock::time_point now, Released& released) {
  put(Entry{id, false, generation, first, end, std::move(events), bytes, now}, released);
}

void HeldEvents::forget(const std::string& id, Released& released) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  const std::vector<Order::iterator> entries = it->second;
  for (Order::iterator entry : entries) erase(entry, released);
}

void HeldEvents::forget_blocks(const std::string& id, Released& released) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  const std::vector<Order::iterator> entries = it->second;
  for (Order::iterator entry : entries) {
    if (!entry->whole) erase(entry, released);
  }
}

std::size_t HeldEvents::drop_unused(Clock::time_point now, Clock::duration unused, Released& released) {
  std::vector<std::string> sessions;
  // The least recently used are at the back; stop at the first still in use.
  while (!order_.empty() && now - order_.back().used >= unused) {
    const std::string& id = order_.back().id;
    if (std::find(sessions.begin(), sessions.end(), id) == sessions.end()) sessions.push_back(id);
    erase(std::prev(order_.end()), released);
  }
  return sessions.size();
}

void HeldEvents::set_budget(std::uint64_t budget, Released& released) {
  budget_ = budget;
  fit(released);
}

}  // namespace qv::records
