// The management routes: which one a method and path reach, and the
// session or agent id that a template captured.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::router {

enum class Route {
  ListSessions,           // GET /sessions
  StartSession,           // POST /sessions
  Version,                // GET /version
  DeleteSession,          // DELETE /sessions/:id
  CommitSession,          // POST /sessions/:id/commit
  CancelSession,          // POST /sessions/:id/cancel
  SessionHistory,         // GET /sessions/:id/history
  SessionTurn,            // GET /sessions/:id/turn
  ListAgents,             // GET /agents
  Catalog,                // GET /catalog
  RefreshCatalog,         // POST /catalog/refresh, POST /agents/catalog/refresh
  InstallAgent,           // POST /agents/:id/install, POST /agents/:id/update
  RemoveAgent,            // DELETE /agents/:id
  ListDir,                // GET /dir
  LaunchPrefs,            // GET /launch-prefs
  ReadModelOptionOrder,   // GET /model-option-order
  StoreModelOptionOrder,  // POST /model-option-order
  RecentProjectLaunches,  // GET /recent-project-launches
};

struct RouteMatch {
  Route route;
  // The decoded ":id" of a template route; empty for a literal one.
  std::string capture;
};

// The route for an upper-cased method and the path as sent, or nothing.
// Literal paths are found by length, then compared whole; the templates are
// split only when no literal route matched.
std::optional<RouteMatch> match_management_route(std::string_view method, std::string_view path);

}  // namespace qv::router
