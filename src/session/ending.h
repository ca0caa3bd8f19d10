// Ending sessions at a client's request.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "async/asio.h"
#include "session/session_manager.h"

namespace qv::session {

// Takes the live entry out and ends its launch (its driver takes no further
// command and then ends; the turn the agent runs is cancelled and still
// ends as the agent answers it, within its graceful time); what waits in
// the session's line is answered. The folder when no other live session
// uses it.
async::Task<std::optional<std::string>> remove_live_session(SessionManager& manager, const std::string& session_id);

// Ends the session if live, as remove_live_session does, and keeps its
// record; without `persist`, it is delete_live_session.
async::Task<std::expected<void, std::string>> cancel_live_session(SessionManager& manager,
                                                                  const std::string& session_id, bool persist);

// Ends the session if live and deletes its record. The end is silent: the
// agent's running turn is cut short, the agent stopped at once, and nothing
// more of the session reaches a client, but for the answers to what it
// never carried out. The failure's text when the record's files could not
// be removed: the record then stays as it was, the session ended.
async::Task<std::expected<void, std::string>> delete_live_session(SessionManager& manager,
                                                                  const std::string& session_id);

}  // namespace qv::session
