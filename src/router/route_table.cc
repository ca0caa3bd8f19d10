#include "router/route_table.h"

#include "router/route_match.h"

namespace qv::router {

namespace {

struct LiteralRoute {
  std::string_view method;
  std::string_view path;
  Route route;
};

struct TemplateRoute {
  std::string_view method;
  std::string_view route_template;
  Route route;
};

// Tried in this order.
constexpr TemplateRoute kTemplates[] = {
    {"DELETE", "/sessions/:id", Route::DeleteSession},
    {"POST", "/sessions/:id/commit", Route::CommitSession},
    {"POST", "/sessions/:id/cancel", Route::CancelSession},
    {"GET", "/sessions/:id/history", Route::SessionHistory},
    {"GET", "/sessions/:id/turn", Route::SessionTurn},
    {"POST", "/agents/:id/install", Route::InstallAgent},
    {"POST", "/agents/:id/update", Route::InstallAgent},
    {"DELETE", "/agents/:id", Route::RemoveAgent},
};

std::optional<Route> match_literal(std::string_view method, std::string_view path) {
  auto one = [&](const LiteralRoute& r) -> std::optional<Route> {
    if (path == r.path && method == r.method) return r.route;
    return std::nullopt;
  };
  switch (path.size()) {
    case 4:
      return one({"GET", "/dir", Route::ListDir});
    case 7:
      return one({"GET", "/agents", Route::ListAgents});
    case 8:
      if (auto r = one({"GET", "/catalog", Route::Catalog})) return r;
      return one({"GET", "/version", Route::Version});
    case 9:
      if (auto r = one({"GET", "/sessions", Route::ListSessions})) return r;
      return one({"POST", "/sessions", Route::StartSession});
    case 13:
      return one({"GET", "/launch-prefs", Route::LaunchPrefs});
    case 16:
      return one({"POST", "/catalog/refresh", Route::RefreshCatalog});
    case 19:
      if (auto r = one({"GET", "/model-option-order", Route::ReadModelOptionOrder})) return r;
      return one({"POST", "/model-option-order", Route::StoreModelOptionOrder});
    case 23:
      return one({"POST", "/agents/catalog/refresh", Route::RefreshCatalog});
    case 24:
      return one({"GET", "/recent-project-launches", Route::RecentProjectLaunches});
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<RouteMatch> match_management_route(std::string_view method, std::string_view path) {
  if (auto route = match_literal(method, path)) return RouteMatch{*route, {}};
  for (const TemplateRoute& t : kTemplates) {
    if (method != t.method) continue;
    if (auto capture = match_route_template(path, t.route_template)) return RouteMatch{t.route, std::move(*capture)};
  }
  return std::nullopt;
}

}  // namespace qv::router
