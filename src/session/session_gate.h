// Where every message a client addresses to a session is sorted, by what
// it does to that session:
//
//   it ends the session   delete_session, cancel of either kind (ending.h),
//                         a start over its id (start_session.h): what waits
//                         in the session's line is answered at once, its
//                         agent stopped, nothing of it sent after;
//   it waits its turn     prompt, set_mode, set_config_option, interrupt,
//                         reject_changes (wait_turn): in the session's line
//                         while anything waits there, or while the session
//                         must come back or go first; carried out at once
//                         otherwise. The prompt that brings a stored session
//                         back waits in the line with its record's read and
//                         its folder's probe;
//   it is answered at once  attach_session and the history reads
//                         (history_delivery.h, turn_detail.h), from the
//                         session as it is.
//
// Every message carries its sender (outbound/sender.h). A session's turn
// goes to the connection of the message that moves it (a prompt, an
// attach, a set_mode, set_config_option or set_live_preview) sent last,
// wherever and whenever each is carried out: each claims the reply target
// with its stamp (bridge::ReplyTarget). What waits, in the line or queued
// behind what the session's driver carries out, holds its share of what
// its session and its sender's device may hold for later
// (waiting_bounds.h); what is carried out at once holds nothing, and an
// interrupt or an undo is never refused. No connection's handler waits
// here on a session's files, git or agent: the line's runner, a task of its
// own, does.
#pragma once

#include <memory>
#include <string>

#include "async/asio.h"
#include "session/live_session.h"

namespace qv::session {

struct SessionManager;

// Carries the message out now, or puts it in the session's line (starting
// the line's runner when there was no line), or refuses it at once: a
// prompt while another waits, a prompt or command that would wait past its
// bounds. Every outcome is answered to the message's connection, as the
// message's own handling would answer it.
async::Task<void> wait_turn(SessionManager& manager, std::string session_id, Deferred message);

// Runs a line that open_line or hand_back_to_line made, on the manager's
// runtime (on `fallback` when it has none), until it is empty or cut.
void start_line(SessionManager& manager, asio::any_io_executor fallback, std::string session_id,
                std::shared_ptr<SessionLine> line);

}  // namespace qv::session
