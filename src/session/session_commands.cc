#include "session/session_commands.h"

namespace qv::session {

async::Task<Delivery> deliver_session_command(SessionManager& manager, const outbound::ClientConnection& client,
                                              const std::string& session_id, SessionCommand& command,
                                              const Locked<TurnState>* launch) {
  auto guard = co_await manager.live_sessions->mutex.lock();
  auto it = manager.live_sessions->sessions.find(session_id);
  if (it == manager.live_sessions->sessions.end()) co_return Delivery::unknown;
  if (launch != nullptr && it->second.turn_state.get() != launch) co_return Delivery::unknown;
  {
    auto target = co_await it->second.reply_target->mutex.lock();
    it->second.reply_target->value = client;
  }
  if (!it->second.command_sender.send(std::move(command))) co_return Delivery::not_running;
  co_return Delivery::queued;
}

async::Task<bool> send_session_command(SessionManager& manager, const outbound::ClientConnection& client,
                                       const std::string& session_id, SessionCommand command) {
  const Delivery delivery = co_await deliver_session_command(manager, client, session_id, command);
  if (delivery == Delivery::unknown) send_error_message(*manager.outbound, client, session_id, "unknown session");
  if (delivery == Delivery::not_running) {
    send_error_message(*manager.outbound, client, session_id, std::string(kNoLongerRunning));
  }
  co_return delivery == Delivery::queued;
}

}  // namespace qv::session
