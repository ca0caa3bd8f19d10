#include "session/ending.h"

#include "live_preview/stop_previews.h"
#include "session/launches.h"
#include "session/session_line.h"

namespace qv::session {
namespace {

// Ends the session's launch, whichever phase it is in (coming back, live or
// ending), and takes its live entry out; with `forget` (a delete), first
// turns its persist flag off, so a driver finishing a turn cannot write
// back the record about to be deleted. Ended, the launch's driver takes no
// further command: those still queued never reach the agent and are
// answered, a prompt the agent is running is cancelled (after the prompt on
// the wire, so the agent cannot miss it), and the agent is stopped; a
// delete also cuts that turn short, so nothing more of the session reaches
// a client but the answers to the commands it cut short. A launch still
// coming back never enters. What waits in the session's line is answered
// at once: it was meant for the session that ended. An undo sent before the
// end is the exception: it is carried out first, whether it waited in the
// line or the line's runner has it in hand. The session's open permission
// questions are withdrawn (their agents are answered "cancelled"): a turn
// waiting on one could never end.
async::Task<std::optional<std::string>> take_live_session(SessionManager& manager, const std::string& session_id,
                                                          bool forget) {
  std::optional<LiveSession> removed;
  std::optional<std::string> folder;
  std::vector<Deferred> cut;
  UndoBeforeEnd undo;
  LiveSessionMap& map = *manager.live_sessions;
  {
    auto guard = co_await map.mutex.lock();
    undo = co_await undo_before_end_locked(map, session_id);
    removed = end_launch(map, session_id, forget, forget);
    cut = cut_line(map, session_id);
    // Gone for good: until its record has gone no prompt brings it back,
    // and no start over its id begins.
    if (forget) ++map.deletions[session_id];
    if (removed) {
      folder = removed->cwd;
      for (const auto& [id, other] : map.sessions) {
        if (other.cwd == removed->cwd) folder.reset();
      }
    }
    if (manager.test_hooks.session_ending) co_await manager.test_hooks.session_ending(session_id);
  }
  // An undo sent before the end is carried out before it answers.
  co_await finish_undo(map, std::move(undo));
  answer_cut(manager, session_id, std::move(cut));
  if (!removed) co_return std::nullopt;
  manager.pending_permissions->remove_session(session_id);
  co_return folder;
}

// The record's delete has ended: the session may be started or brought back
// (from nothing) again.
async::Task<void> end_deletion(SessionManager& manager, const std::string& session_id) {
  LiveSessionMap& map = *manager.live_sessions;
  auto guard = co_await map.mutex.lock();
  if (auto it = map.deletions.find(session_id); it != map.deletions.end() && --it->second == 0) {
    map.deletions.erase(it);
  }
  wake_line(map, session_id);
  map.deletions_ended.notify_all();
}

async::Task<std::expected<void, std::string>> end_live_session(SessionManager& manager, const std::string& session_id,
                                                               bool persist) {
  std::optional<std::string> folder = co_await take_live_session(manager, session_id, !persist);
  std::expected<void, std::string> ended;
  if (!persist) {
    if (manager.test_hooks.record_deleting) co_await manager.test_hooks.record_deleting(session_id);
    // A record that could not go stays whole: the session ended, and is
    // stored as it was.
    if (auto deleted = co_await manager.records->delete_session_record(session_id); !deleted) {
      ended = std::unexpected("failed to delete session record: " + deleted.error());
    }
    co_await end_deletion(manager, session_id);
  }
  if (folder) co_await live_preview::stop_previews_for_cwd(*manager.live_preview, *folder);
  co_return ended;
}

}  // namespace

async::Task<std::optional<std::string>> remove_live_session(SessionManager& manager, const std::string& session_id) {
  return take_live_session(manager, session_id, false);
}

async::Task<std::expected<void, std::string>> cancel_live_session(SessionManager& manager,
                                                                  const std::string& session_id, bool persist) {
  // A cancel that deletes the record is a delete.
  return end_live_session(manager, session_id, persist);
}

async::Task<std::expected<void, std::string>> delete_live_session(SessionManager& manager,
                                                                  const std::string& session_id) {
  return end_live_session(manager, session_id, false);
}

}  // namespace qv::session
