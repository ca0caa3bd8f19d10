#include "client/turn_control.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async/blocking.h"
#include "json/json.h"

namespace qv::client {

async::Task<void> revert_session_changes(session::SessionManager& manager, const std::string& session_id) {
  session::SharedLocked<std::vector<tracking::FileChange>> changes;
  std::shared_ptr<tracking::ChangeTracker> tracker;
  {
    auto guard = co_await manager.live_sessions->mutex.lock();
    auto it = manager.live_sessions->sessions.find(session_id);
    if (it == manager.live_sessions->sessions.end()) co_return;
    changes = it->second.turn_changes;
    tracker = it->second.change_tracker;
  }
  std::vector<tracking::FileChange> taken;
  {
    auto guard = co_await changes->mutex.lock();
    taken.swap(changes->value);
  }
  if (taken.empty() || !tracker) co_return;
  // The tracker serialises its own calls, so a turn collecting changes meanwhile waits for the revert.
  co_await async::run_blocking([&tracker, &taken] { tracker->revert_changes(taken); });
}

}  // namespace qv::client
