#include "session/session_commands.h"

#include <boost/asio/this_coro.hpp>

#include "session/launches.h"
#include "session/session_line.h"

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

async::Task<void> deliver_or_refuse(SessionManager& manager, const outbound::ClientConnection& client,
                                    const std::string& session_id, SessionCommand command) {
  const Delivery delivery = co_await deliver_session_command(manager, client, session_id, command);
  if (delivery == Delivery::unknown) send_error_message(*manager.outbound, client, session_id, "unknown session");
  if (delivery == Delivery::not_running) {
    send_error_message(*manager.outbound, client, session_id, std::string(kNoLongerRunning));
  }
}

async::Task<void> send_session_command(SessionManager& manager, const outbound::ClientConnection& client,
                                       const std::string& session_id, SessionCommand command) {
  {
    LiveSessionMap& map = *manager.live_sessions;
    auto guard = co_await map.mutex.lock();
    if (map.lines.contains(session_id) || coming_back(map, session_id)) {
      std::shared_ptr<SessionLine> made;
      if (auto* mode = std::get_if<command::SetMode>(&command)) {
        made = join_line(map, session_id, std::move(*mode));
      } else if (auto* option = std::get_if<command::SetConfigOption>(&command)) {
        made = join_line(map, session_id, std::move(*option));
      }
      guard.unlock();
      const asio::any_io_executor here = co_await asio::this_coro::executor;
      if (made) start_line(manager, here, session_id, std::move(made));
      co_return;
    }
  }
  co_await deliver_or_refuse(manager, client, session_id, std::move(command));
}

}  // namespace qv::session
