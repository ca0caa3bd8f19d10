#include "router/dispatch.h"

#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "router/agent_routes.h"
#include "router/history_routes.h"
#include "router/preference_routes.h"
#include "router/route_match.h"
#include "router/route_table.h"
#include "router/session_list_text.h"
#include "router/session_routes.h"
#include "update/update_check.h"

namespace qv::router {
namespace {

// A route that never suspends but may take long (a folder of 200,000
// items, a preferences file on a sleeping disk): on the blocking pool, in
// the asker's share.
template <class Route>
async::Task<RestResponse> on_pool(const async::Share& share, Route route) {
  async::Share whose = share;
  co_return co_await async::run_blocking(std::move(whose), std::move(route));
}

}  // namespace

async::Task<RestResponse> dispatch_management_request(session::SessionManager& manager, RestRequest request,
                                                      async::Share share) {
  std::optional<RouteMatch> match = match_management_route(normalize_method(request.method), request.path);
  if (!match) co_return not_found_reply(request.path);
  std::string& id = match->capture;
  const Query& query = request.query;
  const Body& body = request.body;
  switch (match->route) {
    case Route::ListSessions:
      co_return co_await list_sessions(manager, share);
    case Route::StartSession:
      co_return co_await start_session_route(manager, std::move(request.body));
    case Route::Version: {
      auto executor = co_await boost::asio::this_coro::executor;
      co_return RestResponse{200, update::version_info(boost::asio::query(executor, boost::asio::execution::context))};
    }
    case Route::DeleteSession:
      co_return co_await delete_session_route(manager, std::move(id));
    case Route::CommitSession:
      co_return co_await commit_session_route(manager, std::move(id));
    case Route::CancelSession:
      co_return co_await cancel_session_route(manager, std::move(id), std::move(request.body));
    case Route::SessionHistory: {
      const auto thinning = query_integer<std::int32_t>(query, "thinning_version");
      co_return co_await session_history_route(manager, std::move(id), query_integer<std::int64_t>(query, "before"),
                                               thinning == 1);
    }
    case Route::SessionTurn:
      co_return co_await session_turn_route(manager, std::move(id), query_integer<std::int64_t>(query, "event_index"));
    case Route::ListAgents: {
      auto route = [&manager] { return list_agents_route(manager); };
      co_return co_await on_pool(share, std::move(route));
    }
    case Route::Catalog: {
      const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
      auto route = [&manager, &executor] { return catalog_route(manager, executor); };
      co_return co_await on_pool(share, std::move(route));
    }
    case Route::RefreshCatalog:
      co_return co_await refresh_catalog_route(manager, share);
    case Route::InstallAgent:
      co_return install_agent_route(manager, id);
    case Route::RemoveAgent:
      co_return co_await remove_agent_route(manager, std::move(id), share);
    case Route::ListDir: {
      auto route = [&query] { return list_dir_route(query); };
      co_return co_await on_pool(share, std::move(route));
    }
    case Route::LaunchPrefs: {
      auto route = [&manager, &query] { return launch_prefs_route(manager.data_dir, query); };
      co_return co_await on_pool(share, std::move(route));
    }
    case Route::ReadModelOptionOrder: {
      auto route = [&manager, &query] { return read_model_option_order_route(manager.data_dir, query); };
      co_return co_await on_pool(share, std::move(route));
    }
    case Route::StoreModelOptionOrder: {
      auto route = [&manager, &body] { return store_model_option_order_route(manager.data_dir, body); };
      co_return co_await on_pool(share, std::move(route));
    }
    case Route::RecentProjectLaunches: {
      auto route = [&manager] { return recent_project_launches_route(manager.data_dir); };
      co_return co_await on_pool(share, std::move(route));
    }
  }
  co_return not_found_reply(request.path);
}

async::Task<protocol::WrittenRestResponse> dispatch_management_request_written(session::SessionManager& manager,
                                                                               RestRequest request,
                                                                               async::Share share) {
  std::optional<RouteMatch> match = match_management_route(normalize_method(request.method), request.path);
  if (match && match->route == Route::ListSessions) {
    // Filled apart: g++ 12 destroys a braced temporary in a co_return twice.
    protocol::WrittenRestResponse written;
    written.status = 200;
    written.body = co_await write_session_descriptions(manager, share);
    co_return written;
  }
  RestResponse reply = co_await dispatch_management_request(manager, std::move(request), std::move(share));
  co_return protocol::written_rest_response(reply);
}

}  // namespace qv::router
