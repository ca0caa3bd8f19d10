// The two session operations the client handler carries out itself: asking
// the agent to stop its running turn, and undoing the file changes recorded
// for the session's last turn.
#pragma once

#include <string>

#include "async/asio.h"
#include "session/session_manager.h"

namespace qv::client {

// Sends the agent the "session/cancel" notification for its session, when the
// session is live and the agent has named its session; nothing otherwise. The
// session stays live: its turn ends when the agent answers the prompt. A
// prompt admitted but not yet sent to the agent (the session still opening)
// is cancelled as soon as it has been sent.
async::Task<void> interrupt_agent_turn(session::SessionManager& manager, const std::string& session_id);

// Takes the live session's change list out (leaving it empty) and puts the
// files back as they were when the turn started. Nothing for a session that
// is not live or has no changes.
async::Task<void> revert_session_changes(session::SessionManager& manager, const std::string& session_id);

}  // namespace qv::client
