// The operation set of the HTTP API, one operation per route, and the error
// hook that answers a failed operation.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "async/asio.h"
#include "quillvane-api/models/agents.h"
#include "quillvane-api/models/launch_prefs.h"
#include "quillvane-api/models/requests.h"
#include "quillvane-api/models/session_replies.h"
#include "quillvane-api/models/written_json.h"

namespace qv::api {

// What every operation is given besides its records; no operation of the
// program reads it.
struct RequestParts {
  std::string method;
  std::string host;
  std::string cookies;  // the Cookie header values joined with "; "
};

// A failed operation. It carries nothing (neither the router's status nor
// its error text nor why a reply did not fit), except for a failure the
// router words itself, such as a session record that could not be removed:
// then the JSON body it answered with, which the error answer carries.
struct ApiFailure {
  std::optional<std::string> body;
};

template <class T>
using ApiResult = std::expected<T, ApiFailure>;

using Header = CredentialHeaderParams;

class Api {
 public:
  virtual ~Api() = default;

  virtual async::Task<ApiResult<std::vector<AgentInfo>>> get_agents(const RequestParts&, const Header&,
                                                                    const DaemonIdQueryParams&) = 0;
  virtual async::Task<ApiResult<OkAgent>> remove_agent(const RequestParts&, const Header&, const RemoveAgentPathParams&,
                                                       const DaemonIdQueryParams&) = 0;
  virtual async::Task<ApiResult<QueuedAgent>> install_agent(const RequestParts&, const Header&,
                                                            const InstallAgentPathParams&,
                                                            const DaemonIdQueryParams&) = 0;
  virtual async::Task<ApiResult<QueuedAgent>> update_agent(const RequestParts&, const Header&,
                                                           const UpdateAgentPathParams&,
                                                           const DaemonIdQueryParams&) = 0;
  virtual async::Task<ApiResult<CatalogResponse>> get_catalog(const RequestParts&, const Header&,
                                                              const DaemonIdQueryParams&) = 0;
  virtual async::Task<ApiResult<CatalogResponse>> refresh_catalog(const RequestParts&, const Header&,
                                                                  const DaemonIdQueryParams&) = 0;
  virtual async::Task<ApiResult<DirListing>> list_dir(const RequestParts&, const Header&,
                                                      const ListDirQueryParams&) = 0;
  virtual async::Task<ApiResult<LaunchPrefsResponse>> get_launch_prefs(const RequestParts&, const Header&,
                                                                       const GetLaunchPrefsQueryParams&) = 0;
  virtual async::Task<ApiResult<ModelOptionOrderMap>> get_model_option_order(const RequestParts&, const Header&,
                                                                             const GetModelOptionOrderQueryParams&) = 0;
  virtual async::Task<ApiResult<ModelOptionOrderMap>> set_model_option_order(const RequestParts&, const Header&,
                                                                             const DaemonIdQueryParams&,
                                                                             const SetModelOptionOrderRequest&) = 0;
  virtual async::Task<ApiResult<std::vector<RecentProjectLaunchInfo>>> get_recent_project_launches(
      const RequestParts&, const Header&, const DaemonIdQueryParams&) = 0;
  virtual async::Task<ApiResult<std::vector<SessionInfo>>> get_sessions(const RequestParts&, const Header&,
                                                                        const DaemonIdQueryParams&) = 0;
  // What the HTTP route of get_sessions answers: its list written out. An
  // implementation may write a long list straight from what it keeps.
  virtual async::Task<ApiResult<WrittenJson>> get_sessions_written(const RequestParts&, const Header&,
                                                                   const DaemonIdQueryParams&);
  virtual async::Task<ApiResult<SessionStarted>> create_session(const RequestParts&, const Header&,
                                                                const DaemonIdQueryParams&,
                                                                const CreateSessionRequest&) = 0;
  virtual async::Task<ApiResult<OkSession>> delete_session(const RequestParts&, const Header&,
                                                           const DeleteSessionPathParams&,
                                                           const DaemonIdQueryParams&) = 0;
  virtual async::Task<ApiResult<OkSession>> cancel_session(const RequestParts&, const Header&,
                                                           const CancelSessionPathParams&, const DaemonIdQueryParams&,
                                                           const std::optional<CancelSessionRequest>&) = 0;
  virtual async::Task<ApiResult<OkSession>> commit_session(const RequestParts&, const Header&,
                                                           const CommitSessionPathParams&,
                                                           const DaemonIdQueryParams&) = 0;
  virtual async::Task<ApiResult<SessionHistoryPage>> load_history(const RequestParts&, const Header&,
                                                                  const LoadHistoryPathParams&,
                                                                  const LoadHistoryQueryParams&) = 0;
  virtual async::Task<ApiResult<SessionTurnResponse>> load_turn(const RequestParts&, const Header&,
                                                                const LoadTurnPathParams&,
                                                                const LoadTurnQueryParams&) = 0;
  virtual async::Task<ApiResult<VersionInfo>> get_version(const RequestParts&, const Header&,
                                                          const DaemonIdQueryParams&) = 0;
};

}  // namespace qv::api
