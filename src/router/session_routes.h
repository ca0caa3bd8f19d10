// The session routes: list, start, delete, commit and cancel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "async/asio.h"
#include "async/blocking.h"
#include "json/json.h"
#include "records/record_store.h"
#include "router/request_fields.h"
#include "router/rest.h"
#include "session/session_manager.h"

namespace qv::router {

// One session of the listing: a live session's description built now, or a
// stored one as the store keeps it; and the "live_preview" it takes (null
// for a stored description without text "id" and "cwd", which takes none).
struct ListedSession {
  json::Json live;
  std::shared_ptr<const records::KeptDescription> stored;  // null for a live session
  json::Json live_preview;

  // The description as the listing gives it: "live_preview" set in its
  // place, or added last.
  json::Json description() &&;
};

// The live sessions described afresh, then the stored ones that are not
// live, each with its live preview; newest "updated_at" first, then by id,
// sorted on the blocking pool in `share` (the asker's): thousands of
// sessions take a while.
async::Task<std::vector<ListedSession>> list_session_entries(session::SessionManager& manager,
                                                             const async::Share& share);

// GET /sessions: the entries of list_session_entries as a JSON array, each
// stored description read back into a value on the blocking pool in `share`.
async::Task<RestResponse> list_sessions(session::SessionManager& manager, const async::Share& share);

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
