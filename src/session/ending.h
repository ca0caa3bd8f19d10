// Ending sessions at a client's request.
#pragma once

#include <optional>
#include <string>

#include "async/asio.h"
#include "session/session_manager.h"

namespace qv::session {

// Takes the live entry out and ends its launch (its driver takes no further
// command and then ends; the turn the agent runs is cancelled and still
// ends as the agent answers it); the folder when no other live session uses
// it.
async::Task<std::optional<std::string>> remove_live_session(SessionManager& manager, const std::string& session_id);

// Ends the session if live, as remove_live_session does, and deletes its
// record unless `persist`.
async::Task<void> cancel_live_session(SessionManager& manager, const std::string& session_id, bool persist);

// Ends the session if live and deletes its record. The end is silent: the
// agent's running turn is cut short and nothing more of the session reaches
// a client, but for the answers to the prompts it never took.
async::Task<void> delete_live_session(SessionManager& manager, const std::string& session_id);

}  // namespace qv::session
