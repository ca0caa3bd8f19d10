#include "session/session_commands.h"

namespace qv::session {

async::Task<bool> send_session_command(SessionManager& manager, const outbound::ClientConnection& client,
                                       const std::string& session_id, SessionCommand command) {
  auto guard = co_await manager.live_sessions->mutex.lock();
  auto it = manager.live_sessions->sessions.find(session_id);
  if (it == manager.live_sessions->sessions.end()) {
    send_error_message(*manager.outbound, client, session_id, "unknown session");
    co_return false;
  }
  {
    auto target = co_await it->second.reply_target->mutex.lock();
    it->second.reply_target->value = client;
  }
  if (!it->second.command_sender.send(std::move(command))) {
    send_error_message(*manager.outbound, client, session_id, "session is no longer running");
    co_return false;
  }
  co_return true;
}

}  // namespace qv::session
