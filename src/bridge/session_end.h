// The end of one launch of a session at a client's request, as everything of
// the launch that may still run sees it: its driver takes no further command
// and sends no prompt any more, and its agent's questions are answered
// "cancelled" at once. A delete also silences the launch: the turn the agent
// is running is cut short and nothing more of it is recorded or sent; after
// a cancel the running turn still ends as the agent answers it.
#pragma once

#include <atomic>
#include <cstdint>

#include "async/asio.h"
#include "async/notifier.h"

namespace qv::bridge {

class SessionEnd {
 public:
  // Called by the operation that ends the launch; `silent` for a delete,
  // which also silences a launch that a cancel ended before.
  void end(bool silent) {
    if (silent) silent_.store(true);
    ended_.store(true);
    changed_.notify_all();
  }
  bool ended() const { return ended_.load(); }
  bool silent() const { return ended_.load() && silent_.load(); }

  // Completes once the launch has ended.
  async::Task<void> wait() { return wait_until(&SessionEnd::ended); }
  // Completes once a delete (or a start over the session's id) has ended
  // it: the waits a cancel grants the agent are cut short then.
  async::Task<void> silenced() { return wait_until(&SessionEnd::silent); }

 private:
  async::Task<void> wait_until(bool (SessionEnd::*holds)() const) {
    for (;;) {
      const std::uint64_t seen = changed_.generation();
      if ((this->*holds)()) co_return;
      co_await changed_.notified_since(seen);
    }
  }

  std::atomic<bool> ended_{false};
  std::atomic<bool> silent_{false};
  async::Notifier changed_;
};

}  // namespace qv::bridge
