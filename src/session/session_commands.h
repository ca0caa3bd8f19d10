// Delivering clients' commands to live sessions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "async/asio.h"
#include "protocol/client_message.h"
#include "session/session_command.h"
#include "session/session_manager.h"

namespace qv::session {

// The answer to a command that can no longer reach the session's agent.
inline constexpr std::string_view kNoLongerRunning = "session is no longer running";
// The answer about a session that is neither live nor stored.
inline constexpr std::string_view kSessionNotFound = "Session not found or no longer running";

// What became of a command handed to a live session.
enum class Delivery {
  queued,
  unknown,      // no such live session (or not the launch the caller meant)
  not_running,  // its driver no longer takes commands
};

// The claim a message makes on its session's reply target.
inline bridge::ReplyTarget claim_of(const outbound::Sender& from) { return {from.connection, from.sent}; }

// With the live sessions' lock held: queues the command to the live
// session, its claim (`target`) moving the session's reply target first,
// in the same hold of the lock (the target stays when the driver has
// ended). A command that will wait for the driver (a set_mode or
// set_config_option while it is busy, a prompt while it has not opened or
// still carries out commands) holds its share for later (`bounds`), taking
// one if it has none: past a bound it is not queued, and the text its
// client is answered is the error. One the driver takes at once holds none. `launch`, when given, is the turn state of the
// launch meant, and another launch of the session counts as unknown.
// Reports nothing; `command` is taken only when it is handed to the queue.
async::Task<std::expected<Delivery, std::string>> deliver_locked(LiveSessionMap& map, WaitingBounds& bounds,
                                                                 const bridge::ReplyTarget& target,
                                                                 const std::string& session_id,
                                                                 SessionCommand& command,
                                                                 const Locked<TurnState>* launch = nullptr);
// The same, taking the lock.
async::Task<std::expected<Delivery, std::string>> deliver_session_command(SessionManager& manager,
                                                                          const bridge::ReplyTarget& target,
                                                                          const std::string& session_id,
                                                                          SessionCommand& command,
                                                                          const Locked<TurnState>* launch = nullptr);

// Queues a set_mode or set_config_option once its turn comes (session_gate.h).
// Refused, and reported to the sender, for an unknown session ("unknown
// session"), one whose driver has ended ("session is no longer running"),
// or past what it may hold while it waits.
async::Task<void> send_session_command(SessionManager& manager, const std::string& session_id,
                                       SessionCommand command);

// With the lock held: the claim moves whom the session's messages go to,
// wherever the session is: its reply target when live, the target of the
// launch bringing it back, and the receiver of the turn of a prompt that
// waits in its line.
async::Task<void> take_reply_target_locked(LiveSessionMap& map, const std::string& session_id,
                                           const bridge::ReplyTarget& claim);

// Tells the client why its command was not queued ("unknown session",
// "session is no longer running", a bound's text); nothing when it was.
void refuse_delivery(SessionManager& manager, const outbound::ClientConnection& client,
                     const std::string& session_id, const std::expected<Delivery, std::string>& delivery);

// The same, now, whatever waits: for the command at the head of the line.
async::Task<void> deliver_or_refuse(SessionManager& manager, const std::string& session_id, SessionCommand command);

// Sends the agent the "session/cancel" notification for its session, when the
// session is live and the agent has named its session; nothing otherwise. The
// session stays live: its turn ends when the agent answers the prompt. A
// prompt admitted but not yet sent to the agent (the session still opening)
// is cancelled as soon as it has been sent. Once its turn comes
// (session_gate.h): a prompt that waits in the session's line is the turn
// it stops. Never refused: carried out at once it holds nothing for later,
// and waiting it needs no more than the one before it (session_line.h).
async::Task<void> interrupt_turn(SessionManager& manager, outbound::Sender from, const std::string& session_id);

// The same, now, whatever waits: for the interrupt at the head of the line.
async::Task<void> interrupt_turn_now(SessionManager& manager, const std::string& session_id);

// Takes the live session's change list of its last turn out (leaving it
// empty) and puts the files back as they were when the turn started, once
// its turn comes (session_gate.h). Nothing for a session that is not live
// or has no changes. Never refused, as an interrupt.
async::Task<void> reject_changes(SessionManager& manager, outbound::Sender from, const std::string& session_id);

// With the lock held: the live session's changes of its last turn, taken
// out of its list (left empty); none for a session that is not live.
async::Task<std::optional<TakenChanges>> take_turn_changes_locked(LiveSessionMap& map, const std::string& session_id);

// Whose work an undo's file writes are: its sender's device's.
async::Share undo_share(const DeferredReject& undo);

// Puts the taken files back as they were when their turn started, the file
// writes as `share`'s work.
async::Task<void> revert_taken(std::optional<TakenChanges> taken, async::Share share);

// The prompt gate: content limits, resurrection of a session that is not
// running, the one-prompt-at-a-time rule, then the queue. Every outcome is
// reported to the sender. A prompt that must wait for its session (the
// launch before it still coming or going, or a stored session to bring
// back) waits in the session's line, holding its share of its device's
// bound, and this returns at once; one carried out at once holds nothing.
async::Task<void> prompt_session(SessionManager& manager, outbound::Sender from, std::string session_id,
                                 std::string text, std::vector<std::string> images,
                                 std::vector<protocol::PromptAttachment> attachments);

}  // namespace qv::session
