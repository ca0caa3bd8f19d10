#include "session/ending.h"

#include "live_preview/stop_previews.h"
#include "session/launches.h"

namespace qv::session {
namespace {

// Ends the session's launch, whichever phase it is in (coming back, live or
// ending), and takes its live entry out; with `forget`, first turns its
// persist flag off, so a driver finishing a turn cannot write back the
// record about to be deleted. Ended, the launch's driver takes no further
// command: those still queued never reach the agent and are answered, a
// prompt the agent is running is cancelled (after the prompt on the wire,
// so the agent cannot miss it), and the agent is stopped; `silent` (a
// delete) also cuts that turn short, so nothing more of the session reaches
// a client but the answers to the commands it cut short. A launch still
// coming back never enters. The session's open permission questions are
// withdrawn (their agents are answered "cancelled"): a turn waiting on one
// could never end.
async::Task<std::optional<std::string>> take_live_session(SessionManager& manager, const std::string& session_id,
                                                          bool forget, bool silent) {
  std::optional<LiveSession> removed;
  std::optional<std::string> folder;
  {
    auto guard = co_await manager.live_sessions->mutex.lock();
    removed = end_launch(*manager.live_sessions, session_id, forget, silent);
    if (!removed) co_return std::nullopt;
    folder = removed->cwd;
    for (const auto& [id, other] : manager.live_sessions->sessions) {
      if (other.cwd == removed->cwd) folder.reset();
    }
  }
  manager.pending_permissions->remove_session(session_id);
  co_return folder;
}

async::Task<void> end_live_session(SessionManager& manager, const std::string& session_id, bool persist, bool silent) {
  std::optional<std::string> folder = co_await take_live_session(manager, session_id, !persist, silent);
  if (!persist) co_await manager.records->delete_session_record(session_id);
  if (folder) co_await live_preview::stop_previews_for_cwd(*manager.live_preview, *folder);
}

}  // namespace

async::Task<std::optional<std::string>> remove_live_session(SessionManager& manager, const std::string& session_id) {
  return take_live_session(manager, session_id, false, false);
}

async::Task<void> cancel_live_session(SessionManager& manager, const std::string& session_id, bool persist) {
  return end_live_session(manager, session_id, persist, false);
}

async::Task<void> delete_live_session(SessionManager& manager, const std::string& session_id) {
  return end_live_session(manager, session_id, false, true);
}

}  // namespace qv::session
