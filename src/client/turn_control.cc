#include "client/turn_control.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "acp/protocol.h"
#include "async/blocking.h"
#include "json/json.h"

namespace qv::client {

async::Task<void> interrupt_agent_turn(session::SessionManager& manager, const std::string& session_id) {
  session::SharedLocked<std::optional<session::InterruptHandle>> slot;
  session::SharedLocked<session::TurnState> turn_state;
  {
    auto guard = co_await manager.live_sessions->mutex.lock();
    auto it = manager.live_sessions->sessions.find(session_id);
    if (it == manager.live_sessions->sessions.end()) co_return;
    slot = it->second.agent_connection;
    turn_state = it->second.turn_state;
  }
  // Held while deciding, so the driver neither sends the prompt nor ends
  // the turn meanwhile.
  auto turn = co_await turn_state->mutex.lock();
  // A prompt that has not gone to the agent yet (the session still opens,
  // say): the driver cancels it right after sending it. Told now, the agent
  // would take the cancel before the prompt, and run the prompt whole.
  if (turn_state->value.waiting && !turn_state->value.prompt_sent) {
    turn_state->value.interrupt_pending = true;
    co_return;
  }
  auto guard = co_await slot->mutex.lock();
  const std::optional<session::InterruptHandle>& handle = slot->value;
  if (!handle || !handle->connection || handle->acp_session_id.empty()) co_return;
  // A connection already closed has nothing left to stop.
  handle->connection->notify(std::string(acp::kSessionCancel), json::Json{{"sessionId", handle->acp_session_id}});
}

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
