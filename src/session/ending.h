// Ending sessions at a client's request.
#pragma once

#include <optional>
#include <string>

#include "async/asio.h"
#include "session/session_manager.h"

namespace qv::session {

// Takes the live entry out (its driver ends once its command channel
// closes); the folder when no other live session uses it.
async::Task<std::optional<std::string>> remove_live_session(SessionManager& manager, const std::string& session_id);

// Ends the session if live and deletes its record unless `persist`.
async::Task<void> cancel_live_session(SessionManager& manager, const std::string& session_id, bool persist);

// Ends the session if live and deletes its record.
async::Task<void> delete_live_session(SessionManager& manager, const std::string& session_id);

}  // namespace qv::session
