// The program's implementation of the HTTP API: each operation makes one
// internal request to the management router and reads its reply into the
// operation's reply model.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/asio.h"
#include "async/blocking.h"
#include "quillvane-api/apis/api.h"
#include "router/rest.h"

namespace qv::session {
class SessionManager;
}

namespace qv::rest_api {

using api::ApiResult;
using api::Header;
using api::RequestParts;

// Whose work the HTTP API's requests are on the blocking pool: one share for
// every request it serves (its credential was checked before, and which
// device it names is not handed on).
inline async::Share http_api_share() { return {"local HTTP API"}; }

// What answers an internal request: the management router, or a stand-in in tests.
using Dispatcher = std::function<async::Task<router::RestResponse>(router::RestRequest)>;

using QueryPairs = std::vector<std::pair<std::string_view, std::string>>;

struct ListingTexts;

// The reply model, read from a reply with a success status (200, and 202
// where accept_queued is set); any other status, or a body that does not
// fit, is a failure.
template <class Model>
ApiResult<Model> convert_reply(router::RestResponse reply, bool accept_queued = false);

class RestApi final : public api::Api {
 public:
  // Answers through the management router on `manager`, which must outlive this.
  explicit RestApi(session::SessionManager& manager);
  // Answers through `dispatcher` (a stand-in in tests).
  explicit RestApi(Dispatcher dispatcher) : dispatch_(std::move(dispatcher)) {}

  async::Task<ApiResult<std::vector<api::AgentInfo>>> get_agents(const RequestParts&, const Header&,
                                                                 const api::DaemonIdQueryParams&) override;
  async::Task<ApiResult<api::OkAgent>> remove_agent(const RequestParts&, const Header&,
                                                    const api::RemoveAgentPathParams&,
                                                    const api::DaemonIdQueryParams&) override;
  async::Task<ApiResult<api::QueuedAgent>> install_agent(const RequestParts&, const Header&,
                                                         const api::InstallAgentPathParams&,
                                                         const api::DaemonIdQueryParams&) override;
  async::Task<ApiResult<api::QueuedAgent>> update_agent(const RequestParts&, const Header&,
                                                        const api::UpdateAgentPathParams&,
                                                        const api::DaemonIdQueryParams&) override;
  async::Task<ApiResult<api::CatalogResponse>> get_catalog(const RequestParts&, const Header&,
                                                           const api::DaemonIdQueryParams&) override;
  async::Task<ApiResult<api::CatalogResponse>> refresh_catalog(const RequestParts&, const Header&,
                                                               const api::DaemonIdQueryParams&) override;
  async::Task<ApiResult<api::DirListing>> list_dir(const RequestParts&, const Header&,
                                                   const api::ListDirQueryParams&) override;
  async::Task<ApiResult<api::LaunchPrefsResponse>> get_launch_prefs(const RequestParts&, const Header&,
                                                                    const api::GetLaunchPrefsQueryParams&) override;
  async::Task<ApiResult<api::ModelOptionOrderMap>> get_model_option_order(
      const RequestParts&, const Header&, const api::GetModelOptionOrderQueryParams&) override;
  async::Task<ApiResult<api::ModelOptionOrderMap>> set_model_option_order(
      const RequestParts&, const Header&, const api::DaemonIdQueryParams&,
      const api::SetModelOptionOrderRequest&) override;
  async::Task<ApiResult<std::vector<api::RecentProjectLaunchInfo>>> get_recent_project_launches(
      const RequestParts&, const Header&, const api::DaemonIdQueryParams&) override;
  async::Task<ApiResult<std::vector<api::SessionInfo>>> get_sessions(const RequestParts&, const Header&,
                                                                     const api::DaemonIdQueryParams&) override;
  // Over the manager, the list is written straight from the listing: each
  // stored session read from the text the store keeps, never built as a
  // JSON value, and its written text kept for the next listings while the
  // store keeps that description. The same text as get_sessions written out.
  async::Task<ApiResult<api::WrittenJson>> get_sessions_written(const RequestParts&, const Header&,
                                                                const api::DaemonIdQueryParams&) override;
  async::Task<ApiResult<api::SessionStarted>> create_session(const RequestParts&, const Header&,
                                                             const api::DaemonIdQueryParams&,
                                                             const api::CreateSessionRequest&) override;
  async::Task<ApiResult<api::OkSession>> delete_session(const RequestParts&, const Header&,
                                                        const api::DeleteSessionPathParams&,
                                                        const api::DaemonIdQueryParams&) override;
  async::Task<ApiResult<api::OkSession>> cancel_session(const RequestParts&, const Header&,
                                                        const api::CancelSessionPathParams&,
                                                        const api::DaemonIdQueryParams&,
                                                        const std::optional<api::CancelSessionRequest>&) override;
  async::Task<ApiResult<api::OkSession>> commit_session(const RequestParts&, const Header&,
                                                        const api::CommitSessionPathParams&,
                                                        const api::DaemonIdQueryParams&) override;
  async::Task<ApiResult<api::SessionHistoryPage>> load_history(const RequestParts&, const Header&,
                                                               const api::LoadHistoryPathParams&,
                                                               const api::LoadHistoryQueryParams&) override;
  async::Task<ApiResult<api::SessionTurnResponse>> load_turn(const RequestParts&, const Header&,
                                                             const api::LoadTurnPathParams&,
                                                             const api::LoadTurnQueryParams&) override;
  async::Task<ApiResult<api::VersionInfo>> get_version(const RequestParts&, const Header&,
                                                       const api::DaemonIdQueryParams&) override;

 private:
  async::Task<router::RestResponse> call_management(std::string_view method, std::string path, QueryPairs query,
                                                    std::optional<json::Json> body);
  async::Task<router::RestResponse> call_management_without_query(std::string_view method, std::string path,
                                                                  std::optional<json::Json> body = std::nullopt) {
    return call_management(method, std::move(path), {}, std::move(body));
  }

  Dispatcher dispatch_;
  session::SessionManager* manager_ = nullptr;  // none behind a stand-in dispatcher
  std::shared_ptr<ListingTexts> listing_texts_;  // with manager_
};

// "/sessions/" + the id as one path segment the router decodes back into
// exactly that id.
std::string id_path(std::string_view prefix, std::string_view id, std::string_view suffix = {});

}  // namespace qv::rest_api
