#include "session/session_commands.h"

#include "acp/protocol.h"
#include "async/blocking.h"
#include "outbound/sender.h"
#include "session/launches.h"
#include "session/session_gate.h"
#include "session/session_line.h"

namespace qv::session {

async::Task<std::expected<Delivery, std::string>> deliver_locked(LiveSessionMap& map, WaitingBounds& bounds,
                                                                 const bridge::ReplyTarget& target,
                                                                 const std::string& session_id,
                                                                 SessionCommand& command,
                                                                 const Locked<TurnState>* launch) {
  auto it = map.sessions.find(session_id);
  if (it == map.sessions.end()) co_return Delivery::unknown;
  LiveSession& live = it->second;
  if (launch != nullptr && live.turn_state.get() != launch) co_return Delivery::unknown;
  if (!std::holds_alternative<command::IdleSuspend>(command)) {
    const bool prompt = std::holds_alternative<command::Prompt>(command);
    auto turn = co_await live.turn_state->mutex.lock();
    TurnState& state = live.turn_state->value;
    // Only what will wait for the driver holds its share; what it takes at
    // once holds none (a prompt's own turn, marked already, is no wait).
    const bool waits = prompt ? !state.opened || state.commands > 0 : state.busy();
    if (!waits) {
      std::visit([](auto& c) {
        if constexpr (requires { c.held; }) c.held.release();
      }, command);
    } else if (auto refused = hold_for_later(bounds, session_id, command)) {
      co_return std::unexpected(std::move(*refused));
    }
    if (!prompt) ++state.commands;
  }
  {
    auto guard = co_await live.reply_target->mutex.lock();
    live.reply_target->value.claim(target);
  }
  if (!live.command_sender.send(std::move(command))) co_return Delivery::not_running;
  co_return Delivery::queued;
}

async::Task<void> take_reply_target_locked(LiveSessionMap& map, const std::string& session_id,
                                           const bridge::ReplyTarget& claim) {
  if (auto it = map.lines.find(session_id); it != map.lines.end() && prompt_waits(*it->second)) {
    bridge::claim(it->second->attached, claim);
  }
  if (coming_back(map, session_id)) bridge::claim(map.launches.at(session_id)->attached, claim);
  auto it = map.sessions.find(session_id);
  if (it == map.sessions.end()) co_return;
  auto target = co_await it->second.reply_target->mutex.lock();
  it->second.reply_target->value.claim(claim);
}

void refuse_delivery(SessionManager& manager, const outbound::ClientConnection& client,
                     const std::string& session_id, const std::expected<Delivery, std::string>& delivery) {
  if (!delivery) {
    send_error_message(*manager.outbound, client, session_id, delivery.error());
  } else if (*delivery == Delivery::unknown) {
    send_error_message(*manager.outbound, client, session_id, "unknown session");
  } else if (*delivery == Delivery::not_running) {
    send_error_message(*manager.outbound, client, session_id, std::string(kNoLongerRunning));
  }
}

async::Task<std::expected<Delivery, std::string>> deliver_session_command(SessionManager& manager,
                                                                          const bridge::ReplyTarget& target,
                                                                          const std::string& session_id,
                                                                          SessionCommand& command,
                                                                          const Locked<TurnState>* launch) {
  auto guard = co_await manager.live_sessions->mutex.lock();
  co_return co_await deliver_locked(*manager.live_sessions, *manager.waiting, target, session_id, command, launch);
}

async::Task<void> deliver_or_refuse(SessionManager& manager, const std::string& session_id, SessionCommand command) {
  const outbound::ClientConnection client = sender_of(command)->connection;
  const bridge::ReplyTarget target = claim_of(*sender_of(command));
  const std::expected<Delivery, std::string> delivery =
      co_await deliver_session_command(manager, target, session_id, command);
  refuse_delivery(manager, client, session_id, delivery);
}

async::Task<void> send_session_command(SessionManager& manager, const std::string& session_id,
                                       SessionCommand command) {
  // Built before the call: g++ 12 mis-copies a converted temporary into a coroutine's frame.
  std::optional<Deferred> message;
  if (auto* mode = std::get_if<command::SetMode>(&command)) message.emplace(std::move(*mode));
  if (auto* option = std::get_if<command::SetConfigOption>(&command)) message.emplace(std::move(*option));
  if (message) co_await wait_turn(manager, session_id, std::move(*message));
}

async::Task<void> interrupt_turn(SessionManager& manager, outbound::Sender from, const std::string& session_id) {
  Deferred message(DeferredInterrupt{std::move(from)});
  co_await wait_turn(manager, session_id, std::move(message));
}

async::Task<void> reject_changes(SessionManager& manager, outbound::Sender from, const std::string& session_id) {
  Deferred message(DeferredReject{std::move(from), std::nullopt});
  co_await wait_turn(manager, session_id, std::move(message));
}

async::Task<std::optional<TakenChanges>> take_turn_changes_locked(LiveSessionMap& map, const std::string& session_id) {
  auto it = map.sessions.find(session_id);
  if (it == map.sessions.end()) co_return std::nullopt;
  TakenChanges taken{it->second.change_tracker, {}};
  auto guard = co_await it->second.turn_changes->mutex.lock();
  taken.changes.swap(it->second.turn_changes->value);
  co_return taken;
}

async::Share undo_share(const DeferredReject& undo) { return {undo.from.device}; }

async::Task<void> revert_taken(std::optional<TakenChanges> taken, async::Share share) {
  if (!taken || taken->changes.empty() || !taken->tracker) co_return;
  // The tracker serialises its own calls, so a turn collecting changes meanwhile waits for the revert.
  auto reverting = taken->tracker->revert_changes(taken->changes, std::move(share));
  co_await std::move(reverting);
}

async::Task<void> interrupt_turn_now(SessionManager& manager, const std::string& session_id) {
  SharedLocked<std::optional<InterruptHandle>> slot;
  SharedLocked<TurnState> turn_state;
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
  const std::optional<InterruptHandle>& handle = slot->value;
  if (!handle || !handle->connection || handle->acp_session_id.empty()) co_return;
  // A connection already closed has nothing left to stop.
  handle->connection->notify(std::string(acp::kSessionCancel), json::Json{{"sessionId", handle->acp_session_id}});
}

}  // namespace qv::session
