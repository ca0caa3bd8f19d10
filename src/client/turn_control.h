// The session operation the client handler carries out itself: undoing the
// file changes recorded for the session's last turn.
#pragma once

#include <string>

#include "async/asio.h"
#include "session/session_manager.h"

namespace qv::client {

// Takes the live session's change list out (leaving it empty) and puts the
// files back as they were when the turn started. Nothing for a session that
// is not live or has no changes.
async::Task<void> revert_session_changes(session::SessionManager& manager, const std::string& session_id);

}  // namespace qv::client
