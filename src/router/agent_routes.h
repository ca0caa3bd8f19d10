// The agent and catalog routes: installed agents, the catalog and its forced
// refresh, installation and update on a thread of their own, and removal.
// The registry does the work; these routes only shape the replies.
#pragma once

#include <functional>
#include <string>

#include "async/asio.h"
#include "async/blocking.h"
#include "router/rest.h"
#include "session/session_manager.h"

namespace qv::router {

// GET /agents: the installed agents' info objects, in the store's order.
RestResponse list_agents_route(const session::SessionManager& manager);

// GET /catalog: the catalog on disk (the empty one when it cannot be built),
// starting a background refresh on `executor`'s blocking pool when stale.
RestResponse catalog_route(const session::SessionManager& manager, async::asio::any_io_executor executor);

// POST /catalog/refresh, POST /agents/catalog/refresh: fetches the registry
// now, on the blocking pool in `share`, and answers the fresh catalog; on
// failure 500 {"error": "catalog_refresh_failed", "message"} followed by the
// current catalog's members.
async::Task<RestResponse> refresh_catalog_route(const session::SessionManager& manager, const async::Share& share);

// Starts `work` on a new detached thread; throws std::system_error when the
// system refuses one.
using ThreadStarter = std::function<void(std::function<void()> work)>;
void start_detached_thread(std::function<void()> work);

// POST /agents/:id/install, POST /agents/:id/update: 202 {"queued": true,
// "agent_id"} once the install worker runs on its own thread; 500 {"error"}
// when no thread can be started (nothing was queued).
RestResponse install_agent_route(const session::SessionManager& manager, const std::string& agent_id,
                                 const ThreadStarter& start_thread = start_detached_thread);

// DELETE /agents/:id: removes the agent unless a live session runs it (its
// files on the blocking pool in `share`); every failure is logged as ERROR
// "agent remove failed" and the reply is always 200 {"ok": true, "agent_id"}.
async::Task<RestResponse> remove_agent_route(session::SessionManager& manager, std::string agent_id,
                                             const async::Share& share);

}  // namespace qv::router
