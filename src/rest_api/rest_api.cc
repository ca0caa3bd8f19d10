#include "rest_api/rest_api.h"

#include "json/codec.h"
#include "json/writer.h"
#include "router/route_match.h"

namespace qv::rest_api {

template <class Model>
ApiResult<Model> convert_reply(router::RestResponse reply, bool accept_queued) {
  const bool success = reply.status == 200 || (accept_queued && reply.status == 202);
  if (!success) return std::unexpected(api::ApiFailure{});
  // The reply is ours: its texts and events are moved into the model, so a
  // long list or history page is never copied.
  auto model = json::take_value<Model>(reply.body);
  if (!model) return std::unexpected(api::ApiFailure{});
  return std::move(*model);
}

template ApiResult<std::vector<api::AgentInfo>> convert_reply(router::RestResponse, bool);
template ApiResult<api::OkAgent> convert_reply(router::RestResponse, bool);
template ApiResult<api::QueuedAgent> convert_reply(router::RestResponse, bool);
template ApiResult<api::CatalogResponse> convert_reply(router::RestResponse, bool);
template ApiResult<api::DirListing> convert_reply(router::RestResponse, bool);
template ApiResult<api::LaunchPrefsResponse> convert_reply(router::RestResponse, bool);
template ApiResult<api::ModelOptionOrderMap> convert_reply(router::RestResponse, bool);
template ApiResult<std::vector<api::RecentProjectLaunchInfo>> convert_reply(router::RestResponse, bool);
template ApiResult<std::vector<api::SessionInfo>> convert_reply(router::RestResponse, bool);
template ApiResult<api::SessionStarted> convert_reply(router::RestResponse, bool);
template ApiResult<api::OkSession> convert_reply(router::RestResponse, bool);
template ApiResult<api::SessionHistoryPage> convert_reply(router::RestResponse, bool);
template ApiResult<api::SessionTurnResponse> convert_reply(router::RestResponse, bool);
template ApiResult<api::VersionInfo> convert_reply(router::RestResponse, bool);

namespace {

// A session's end that failed to remove its record answers as the relay's
// REST does: 500 with the router's {"error":"session_delete_failed","message"}.
ApiResult<api::OkSession> convert_end_reply(router::RestResponse reply) {
  if (reply.status == 500 && reply.body.is_object() && reply.body.value("error", "") == "session_delete_failed") {
    return std::unexpected(api::ApiFailure{.body = json::dump(reply.body)});
  }
  return convert_reply<api::OkSession>(std::move(reply));
}

}  // namespace

std::string id_path(std::string_view prefix, std::string_view id, std::string_view suffix) {
  // The router decodes its capture as a form-urlencoded name, so the id is
  // encoded for it: "abc&x" and "a+b" then reach it as sent, not as "abc" and
  // "a b".
  std::string path(prefix);
  path += router::encode_route_capture(id);
  path += suffix;
  return path;
}

async::Task<router::RestResponse> RestApi::call_management(std::string_view method, std::string path, QueryPairs query,
                                                           std::optional<json::Json> body) {
  router::RestRequest request;
  request.method = std::string(method);
  request.path = std::move(path);
  for (auto& [key, value] : query) request.query.insert_or_assign(std::string(key), std::move(value));
  request.body = std::move(body);
  co_return co_await dispatch_(std::move(request));
}

async::Task<ApiResult<std::vector<api::AgentInfo>>> RestApi::get_agents(const RequestParts&, const Header&,
                                                                        const api::DaemonIdQueryParams&) {
  co_return convert_reply<std::vector<api::AgentInfo>>(co_await call_management_without_query("GET", "/agents"));
}

async::Task<ApiResult<api::OkAgent>> RestApi::remove_agent(const RequestParts&, const Header&,
                                                           const api::RemoveAgentPathParams& path,
                                                           const api::DaemonIdQueryParams&) {
  co_return convert_reply<api::OkAgent>(co_await call_management_without_query("DELETE", id_path("/agents/", path.id)));
}

async::Task<ApiResult<api::QueuedAgent>> RestApi::install_agent(const RequestParts&, const Header&,
                                                                const api::InstallAgentPathParams& path,
                                                                const api::DaemonIdQueryParams&) {
  co_return convert_reply<api::QueuedAgent>(
      co_await call_management_without_query("POST", id_path("/agents/", path.id, "/install")), true);
}

async::Task<ApiResult<api::QueuedAgent>> RestApi::update_agent(const RequestParts&, const Header&,
                                                               const api::UpdateAgentPathParams& path,
                                                               const api::DaemonIdQueryParams&) {
  co_return convert_reply<api::QueuedAgent>(
      co_await call_management_without_query("POST", id_path("/agents/", path.id, "/update")), true);
}

async::Task<ApiResult<api::CatalogResponse>> RestApi::get_catalog(const RequestParts&, const Header&,
                                                                  const api::DaemonIdQueryParams&) {
  co_return convert_reply<api::CatalogResponse>(co_await call_management_without_query("GET", "/catalog"));
}

async::Task<ApiResult<api::CatalogResponse>> RestApi::refresh_catalog(const RequestParts&, const Header&,
                                                                      const api::DaemonIdQueryParams&) {
  co_return convert_reply<api::CatalogResponse>(co_await call_management_without_query("POST", "/catalog/refresh"));
}

async::Task<ApiResult<api::DirListing>> RestApi::list_dir(const RequestParts&, const Header&,
                                                          const api::ListDirQueryParams& query) {
  QueryPairs pairs{{"path", query.path}};
  co_return convert_reply<api::DirListing>(co_await call_management("GET", "/dir", std::move(pairs), std::nullopt));
}

async::Task<ApiResult<api::LaunchPrefsResponse>> RestApi::get_launch_prefs(
    const RequestParts&, const Header&, const api::GetLaunchPrefsQueryParams& query) {
  QueryPairs pairs{{"agent_id", query.agent_id}};
  if (query.cwd) pairs.emplace_back("cwd", *query.cwd);
  co_return convert_reply<api::LaunchPrefsResponse>(
      co_await call_management("GET", "/launch-prefs", std::move(pairs), std::nullopt));
}

async::Task<ApiResult<api::ModelOptionOrderMap>> RestApi::get_model_option_order(
    const RequestParts&, const Header&, const api::GetModelOptionOrderQueryParams& query) {
  QueryPairs pairs{{"scope", query.scope}};
  if (query.session_id) pairs.emplace_back("session_id", *query.session_id);
  co_return convert_reply<api::ModelOptionOrderMap>(
      co_await call_management("GET", "/model-option-order", std::move(pairs), std::nullopt));
}

async::Task<ApiResult<api::ModelOptionOrderMap>> RestApi::set_model_option_order(
    const RequestParts&, const Header&, const api::DaemonIdQueryParams&, const api::SetModelOptionOrderRequest& body) {
  co_return convert_reply<api::ModelOptionOrderMap>(
      co_await call_management_without_query("POST", "/model-option-order", json::to_value(body)));
}

async::Task<ApiResult<std::vector<api::RecentProjectLaunchInfo>>> RestApi::get_recent_project_launches(
    const RequestParts&, const Header&, const api::DaemonIdQueryParams&) {
  co_return convert_reply<std::vector<api::RecentProjectLaunchInfo>>(
      co_await call_management_without_query("GET", "/recent-project-launches"));
}

async::Task<ApiResult<std::vector<api::SessionInfo>>> RestApi::get_sessions(const RequestParts&, const Header&,
                                                                            const api::DaemonIdQueryParams&) {
  co_return convert_reply<std::vector<api::SessionInfo>>(co_await call_management_without_query("GET", "/sessions"));
}

async::Task<ApiResult<api::SessionStarted>> RestApi::create_session(const RequestParts&, const Header&,
                                                                    const api::DaemonIdQueryParams&,
                                                                    const api::CreateSessionRequest& body) {
  co_return convert_reply<api::SessionStarted>(
      co_await call_management_without_query("POST", "/sessions", json::to_value(body)));
}

async::Task<ApiResult<api::OkSession>> RestApi::delete_session(const RequestParts&, const Header&,
                                                               const api::DeleteSessionPathParams& path,
                                                               const api::DaemonIdQueryParams&) {
  co_return convert_end_reply(co_await call_management_without_query("DELETE", id_path("/sessions/", path.id)));
}

async::Task<ApiResult<api::OkSession>> RestApi::cancel_session(const RequestParts&, const Header&,
                                                               const api::CancelSessionPathParams& path,
                                                               const api::DaemonIdQueryParams&,
                                                               const std::optional<api::CancelSessionRequest>& body) {
  std::optional<json::Json> sent;
  if (body) sent = json::to_value(*body);
  co_return convert_end_reply(
      co_await call_management_without_query("POST", id_path("/sessions/", path.id, "/cancel"), std::move(sent)));
}

async::Task<ApiResult<api::OkSession>> RestApi::commit_session(const RequestParts&, const Header&,
                                                               const api::CommitSessionPathParams& path,
                                                               const api::DaemonIdQueryParams&) {
  co_return convert_reply<api::OkSession>(
      co_await call_management_without_query("POST", id_path("/sessions/", path.id, "/commit")));
}

async::Task<ApiResult<api::SessionHistoryPage>> RestApi::load_history(const RequestParts&, const Header&,
                                                                      const api::LoadHistoryPathParams& path,
                                                                      const api::LoadHistoryQueryParams& query) {
  QueryPairs pairs;
  if (query.before) pairs.emplace_back("before", std::to_string(*query.before));
  if (query.limit) pairs.emplace_back("limit", std::to_string(*query.limit));
  if (query.thinning_version) pairs.emplace_back("thinning_version", std::to_string(*query.thinning_version));
  co_return convert_reply<api::SessionHistoryPage>(
      co_await call_management("GET", id_path("/sessions/", path.id, "/history"), std::move(pairs), std::nullopt));
}

async::Task<ApiResult<api::SessionTurnResponse>> RestApi::load_turn(const RequestParts&, const Header&,
                                                                    const api::LoadTurnPathParams& path,
                                                                    const api::LoadTurnQueryParams& query) {
  QueryPairs pairs{{"event_index", std::to_string(query.event_index)}};
  co_return convert_reply<api::SessionTurnResponse>(
      co_await call_management("GET", id_path("/sessions/", path.id, "/turn"), std::move(pairs), std::nullopt));
}

async::Task<ApiResult<api::VersionInfo>> RestApi::get_version(const RequestParts&, const Header&,
                                                              const api::DaemonIdQueryParams&) {
  co_return convert_reply<api::VersionInfo>(co_await call_management_without_query("GET", "/version"));
}

}  // namespace qv::rest_api
