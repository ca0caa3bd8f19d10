// A session's line (SessionLine): the messages of its clients that wait
// their turn, so that no client's connection, nor any other session, waits
// with them. What may join it, and what a delete, cancel or start over the
// session's id does to it; the runner that takes its messages in order
// lives beside the sorting of messages (session_gate.h).
//
//   std::shared_ptr<SessionLine> made;
//   { auto guard = co_await map.mutex.lock(); made = open_line(map, id, std::move(message)); }
//   if (made) start_line(manager, co_await asio::this_coro::executor, id, std::move(made));
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/asio.h"
#include "async/blocking.h"
#include "session/live_session.h"

namespace qv::session {

struct SessionManager;

// The answer to a prompt while another prompt of the session waits.
inline constexpr std::string_view kAlreadyWaiting = "Session is already waiting for an agent response";

// The bytes a waiting message holds, as its line counts them.
std::size_t waiting_bytes(const command::Prompt& prompt);
std::size_t waiting_bytes(const command::SetMode& mode);
std::size_t waiting_bytes(const command::SetConfigOption& option);

// The sender of a waiting message.
const outbound::Sender& waiting_sender(const Deferred& message);

// With the lock held, for a message about to wait: its share of what its
// session and its device may hold for later, unless it holds one already
// (a prompt or a command; an interrupt or undo holds none), or the text its
// sender is answered instead (waiting_bounds.h).
std::optional<std::string> hold_for_later(WaitingBounds& bounds, const std::string& session_id, Deferred& message);
std::optional<std::string> hold_for_later(WaitingBounds& bounds, const std::string& session_id,
                                          SessionCommand& command);

// With the live sessions' lock held: `message` behind what waits in the
// line, holding its share for later, or the text its client is answered
// instead: a prompt while another prompt waits (in the line or in its
// runner's hand), or anything past the bounds. An interrupt or undo that
// one waiting before it covers (no prompt between them) is dropped: it
// would find nothing left to stop or undo. `message` is taken unless it is
// answered.
std::optional<std::string> join_line(WaitingBounds& bounds, const std::string& session_id, SessionLine& line,
                                     Deferred& message);

// With the lock held: a new line for the session, holding `message` (which
// holds its share for later already); its runner is the caller's to start,
// after the lock.
std::shared_ptr<SessionLine> open_line(LiveSessionMap& map, const std::string& session_id, Deferred message);

// With the lock held: prompts a launch took and never carried out, at the
// head of the session's line, before anything that waits there. The line
// when it was made for them (its runner is the caller's to start).
std::shared_ptr<SessionLine> hand_back_to_line(LiveSessionMap& map, const std::string& session_id,
                                               std::vector<command::Prompt> prompts);

// With the lock held: whether a prompt waits in the session's line, or in
// its runner's hand.
bool prompt_waits(const SessionLine& line);

// With the lock held: wakes the line's runner, if the session has a line:
// its launch entered or left, a delete of its record ended, or an attach
// that held it back has answered.
void wake_line(LiveSessionMap& map, const std::string& session_id);

// With the lock held: takes what waits in the session's line, whose runner
// then stops.
std::vector<Deferred> cut_line(LiveSessionMap& map, const std::string& session_id);

// What an end of the session (a delete, a cancel, a start over its id) must
// carry out before it goes on, an undo sent before it being carried out
// before it: the undo it is about to cut from the line, its changes taken
// from the live session, or the one the line's runner has in hand.
struct UndoBeforeEnd {
  std::optional<TakenChanges> cut;
  async::Share share;  // the cut undo's sender's
  std::shared_ptr<SessionLine> in_hand;
};

// With the lock held, before the end takes the session out or cuts its line.
async::Task<UndoBeforeEnd> undo_before_end_locked(LiveSessionMap& map, const std::string& session_id);

// After the lock: waits for the runner's undo, and puts the cut one's files back.
async::Task<void> finish_undo(LiveSessionMap& map, UndoBeforeEnd undo);

// With the lock held: every line cut, as the daemon stops.
std::vector<std::pair<std::string, std::vector<Deferred>>> cut_all_lines(LiveSessionMap& map);

// Answers what a cut took: a prompt or command "session is no longer
// running"; an interrupt or an undo, nothing (there is no turn left).
void answer_cut(SessionManager& manager, const std::string& session_id, std::vector<Deferred> cut);

// Answers a message that may not wait, with `text`.
void answer_refused(SessionManager& manager, const std::string& session_id, const Deferred& message,
                    std::string text);

}  // namespace qv::session
