// Where the agent callbacks put a session's history events. The session
// manager owns the live history; HistoryLog is the in-memory list it can use
// as it is, in arrival order, under its own awaitable lock.
#pragma once

#include <iterator>
#include <vector>

#include "async/asio.h"
#include "async/mutex.h"
#include "json/json.h"

namespace qv::bridge {

class HistorySink {
 public:
  virtual ~HistorySink() = default;
  // Appends one event, or several in order. Called with the session's
  // coalescer lock held, so an implementation must not take that lock.
  virtual async::Task<void> append(json::Json event) = 0;
  virtual async::Task<void> append_all(std::vector<json::Json> events) = 0;
};

class HistoryLog : public HistorySink {
 public:
  async::Task<void> append(json::Json event) override {
    auto guard = mutex.try_lock();
    if (!guard) guard = co_await mutex.lock();
    events.push_back(std::move(event));
  }

  async::Task<void> append_all(std::vector<json::Json> more) override {
    auto guard = mutex.try_lock();
    if (!guard) guard = co_await mutex.lock();
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }

  async::AsyncMutex mutex;
  std::vector<json::Json> events;  // read and written only while `mutex` is held
};

}  // namespace qv::bridge
