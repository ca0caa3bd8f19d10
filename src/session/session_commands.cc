#include "session/session_commands.h"

namespace qv::session {

async::Task<bool> send_session_command(SessionManager& manager, const std::string& client_id,
                                       const std::string& session_id, SessionCommand command) {
  auto guard = co_await manager.live_sessions->mutex.lock();
  auto it = manager.live_sessions->sessions.find(session_id);
  if (it == manager.live_sessions->sessions.end()) {
    send_error_message(*manager.outbound, client_id, session_id, "unknown session");
    co_return false;
  }
  {
    auto target = co_await it->second.reply_target->mutex.lock();
    it->second.reply_target->value = client_id;
  }
  if (!it->second.command_sender.send(std::move(command))) {
    send_error_message(*manager.outbound, client_id, session_id, "session is no longer running");
    co_return false;
  }
  co_return true;
}

async::Task<std::optional<std::string>> remove_live_session(SessionManager& manager, const std::string& session_id) {
  std::optional<LiveSession> removed;
  bool shared_folder = false;
  {
    auto guard = co_await manager.live_sessions->mutex.lock();
    auto it = manager.live_sessions->sessions.find(session_id);
    if (it == manager.live_sessions->sessions.end()) co_return std::nullopt;
    removed = std::move(it->second);
    manager.live_sessions->sessions.erase(it);
    for (const auto& [id, other] : manager.live_sessions->sessions) {
      if (other.cwd == removed->cwd) shared_folder = true;
    }
  }
  if (shared_folder) co_return std::nullopt;
  co_return removed->cwd;
}

async::Task<void> cancel_live_session(SessionManager& manager, const std::string& session_id, bool persist) {
  if (!persist) {
    // The driver may still be finishing a turn: with its flag off it cannot
    // write the record back after the delete below.
    auto guard = co_await manager.live_sessions->mutex.lock();
    auto it = manager.live_sessions->sessions.find(session_id);
    if (it != manager.live_sessions->sessions.end()) it->second.persist->store(false);
  }
  co_await remove_live_session(manager, session_id);
  if (!persist) manager.records->delete_session_record(session_id);
}

async::Task<void> delete_live_session(SessionManager& manager, const std::string& session_id) {
  co_await cancel_live_session(manager, session_id, false);
}

}  // namespace qv::session
