// The session routes: list, start, delete, commit and cancel.
#pragma once

#include <string>

#include "async/asio.h"
#include "router/request_fields.h"
#include "router/rest.h"
#include "session/session_manager.h"

namespace qv::router {

// GET /sessions: the live sessions described afresh, then the stored ones
// that are not live, each with "live_preview" (a stored one only when it has
// text "id" and "cwd"); newest "updated_at" first, then by id.
async::Task<RestResponse> list_sessions(session::SessionManager& manager);

// POST /sessions: starts a session from the body's "agent_id" and "cwd" and
// optional settings; the start's folder failures answer 400 "invalid_cwd",
// any other failure 500 "session_start_failed".
async::Task<RestResponse> start_session_route(session::SessionManager& manager, Body body);

// DELETE /sessions/:id: ends the session if live and deletes its record.
async::Task<RestResponse> delete_session_route(session::SessionManager& manager, std::string session_id);

// POST /sessions/:id/commit: the live session's record is kept from now on.
async::Task<RestResponse> commit_session_route(session::SessionManager& manager, std::string session_id);

// POST /sessions/:id/cancel: ends the session if live; its record is kept
// unless the body's "persist" is false.
async::Task<RestResponse> cancel_session_route(session::SessionManager& manager, std::string session_id, Body body);

}  // namespace qv::router
