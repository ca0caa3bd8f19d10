#include "session/ending.h"

#include "acp/protocol.h"
#include "live_preview/stop_previews.h"

namespace qv::session {
namespace {

// A turn still running would keep the ended session's driver, and its agent,
// at work unseen until the agent ends the turn by itself: the agent is asked
// to stop it, as an interrupt does.
async::Task<void> stop_running_turn(const LiveSession& session) {
  bool waiting = false;
  if (session.turn_state) {
    auto guard = co_await session.turn_state->mutex.lock();
    waiting = session.turn_state->value.waiting;
  }
  if (!waiting || !session.agent_connection) co_return;
  auto guard = co_await session.agent_connection->mutex.lock();
  const std::optional<InterruptHandle>& handle = session.agent_connection->value;
  if (!handle || !handle->connection || handle->acp_session_id.empty()) co_return;
  handle->connection->notify(std::string(acp::kSessionCancel), json::Json{{"sessionId", handle->acp_session_id}});
}

// Takes the entry out; with `forget`, first turns its persist flag off, so a
// driver finishing a turn cannot write back the record about to be deleted.
// The session's open permission questions are withdrawn (their agents are
// answered "cancelled"): a turn waiting on one would otherwise never end,
// and the session's driver and agent would live on unseen.
async::Task<std::optional<std::string>> take_live_session(SessionManager& manager, const std::string& session_id,
                                                          bool forget) {
  std::optional<LiveSession> removed;
  std::optional<std::string> folder;
  {
    auto guard = co_await manager.live_sessions->mutex.lock();
    auto& sessions = manager.live_sessions->sessions;
    auto it = sessions.find(session_id);
    if (it == sessions.end()) co_return std::nullopt;
    if (forget) it->second.persist->store(false);
    removed = std::move(it->second);
    sessions.erase(it);
    folder = removed->cwd;
    for (const auto& [id, other] : sessions) {
      if (other.cwd == removed->cwd) folder.reset();
    }
  }
  manager.pending_permissions->remove_session(session_id);
  co_await stop_running_turn(*removed);
  co_return folder;
}

}  // namespace

async::Task<std::optional<std::string>> remove_live_session(SessionManager& manager, const std::string& session_id) {
  return take_live_session(manager, session_id, false);
}

async::Task<void> cancel_live_session(SessionManager& manager, const std::string& session_id, bool persist) {
  std::optional<std::string> folder = co_await take_live_session(manager, session_id, !persist);
  if (!persist) co_await manager.records->delete_session_record(session_id);
  if (folder) co_await live_preview::stop_previews_for_cwd(*manager.live_preview, *folder);
}

async::Task<void> delete_live_session(SessionManager& manager, const std::string& session_id) {
  co_await cancel_live_session(manager, session_id, false);
}

}  // namespace qv::session
