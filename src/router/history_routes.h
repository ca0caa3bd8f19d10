// The history routes: a page of a session's history and one whole turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "async/asio.h"
#include "router/rest.h"
#include "session/session_manager.h"

namespace qv::router {

// GET /sessions/:id/history: the page of whole turns that ends before
// `before` (the newest without it), thinned when asked; 404 for a session
// neither live nor stored. Logs "history page built".
async::Task<RestResponse> session_history_route(session::SessionManager& manager, std::string session_id,
                                                std::optional<std::int64_t> before, bool thin);

// GET /sessions/:id/turn: the whole turn around `event_index`, with full
// payloads; 400 without an index, 404 for an unknown session, 409 when the
// turn is still running or the index is out of range.
async::Task<RestResponse> session_turn_route(session::SessionManager& manager, std::string session_id,
                                             std::optional<std::int64_t> event_index);

}  // namespace qv::router
