// An Api that records each call and answers a fixed reply model, so the
// routes and the pipeline can be driven without the management router.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillvane-api/apis/api.h"
#include "quillvane-api/models/encode.h"

namespace qv::api::testing {

using async::Task;

class FakeApi final : public Api {
 public:
  std::vector<std::string> calls;  // "op id query body credential"
  bool fail = false;

  template <class R>
  Task<ApiResult<R>> answer(std::string call, R reply) {
    calls.push_back(std::move(call));
    if (fail) co_return std::unexpected(ApiFailure{});
    co_return reply;
  }
  static std::string cred(const Header& h) {
    return h.x_quillvane_credential ? "cred=" + *h.x_quillvane_credential : "nocred";
  }

  Task<ApiResult<std::vector<AgentInfo>>> get_agents(const RequestParts&, const Header& h,
                                                     const DaemonIdQueryParams&) override {
    return answer("get_agents " + cred(h), std::vector<AgentInfo>{{"a", "A", true, std::nullopt, std::nullopt}});
  }
  Task<ApiResult<OkAgent>> remove_agent(const RequestParts&, const Header&, const RemoveAgentPathParams& p,
                                        const DaemonIdQueryParams&) override {
    return answer("remove_agent " + p.id, OkAgent{true, p.id});
  }
  Task<ApiResult<QueuedAgent>> install_agent(const RequestParts&, const Header&, const InstallAgentPathParams& p,
                                             const DaemonIdQueryParams&) override {
    return answer("install_agent " + p.id, QueuedAgent{true, p.id});
  }
  Task<ApiResult<QueuedAgent>> update_agent(const RequestParts&, const Header&, const UpdateAgentPathParams& p,
                                            const DaemonIdQueryParams&) override {
    return answer("update_agent " + p.id, QueuedAgent{true, p.id});
  }
  Task<ApiResult<CatalogResponse>> get_catalog(const RequestParts&, const Header&,
                                               const DaemonIdQueryParams&) override {
    return answer("get_catalog", CatalogResponse{});
  }
  Task<ApiResult<CatalogResponse>> refresh_catalog(const RequestParts&, const Header&,
                                                   const DaemonIdQueryParams&) override {
    return answer("refresh_catalog", CatalogResponse{});
  }
  Task<ApiResult<DirListing>> list_dir(const RequestParts&, const Header&, const ListDirQueryParams& q) override {
    return answer("list_dir " + q.path, DirListing{q.path, {}});
  }
  Task<ApiResult<LaunchPrefsResponse>> get_launch_prefs(const RequestParts&, const Header&,
                                                        const GetLaunchPrefsQueryParams& q) override {
    return answer("get_launch_prefs " + q.agent_id, LaunchPrefsResponse{q.agent_id, q.cwd, {}});
  }
  Task<ApiResult<ModelOptionOrderMap>> get_model_option_order(const RequestParts&, const Header&,
                                                              const GetModelOptionOrderQueryParams& q) override {
    return answer("get_model_option_order " + q.scope, ModelOptionOrderMap{});
  }
  Task<ApiResult<ModelOptionOrderMap>> set_model_option_order(const RequestParts&, const Header&,
                                                              const DaemonIdQueryParams&,
                                                              const SetModelOptionOrderRequest& b) override {
    return answer("set_model_option_order " + write_json(b), ModelOptionOrderMap{{b.config_id, b.values}});
  }
  Task<ApiResult<std::vector<RecentProjectLaunchInfo>>> get_recent_project_launches(
      const RequestParts&, const Header&, const DaemonIdQueryParams&) override {
    return answer("get_recent_project_launches", std::vector<RecentProjectLaunchInfo>{});
  }
  // When not empty, GET /sessions answers these texts as segments, the way a
  // long list of sessions is written.
  std::vector<std::string> session_segments;
  Task<ApiResult<WrittenJson>> get_sessions_written(const RequestParts& parts, const Header& h,
                                                    const DaemonIdQueryParams& q) override {
    if (session_segments.empty()) return Api::get_sessions_written(parts, h, q);
    auto texts = std::make_shared<const std::vector<std::string>>(session_segments);
    WrittenJson written;
    for (const std::string& text : *texts) written.segments.push_back(text);
    written.owner = texts;
    return answer("get_sessions_written", std::move(written));
  }
  Task<ApiResult<std::vector<SessionInfo>>> get_sessions(const RequestParts&, const Header&,
                                                         const DaemonIdQueryParams& q) override {
    return answer("get_sessions " + q.daemon_id.value_or("-"), std::vector<SessionInfo>{});
  }
  Task<ApiResult<SessionStarted>> create_session(const RequestParts&, const Header&, const DaemonIdQueryParams&,
                                                 const CreateSessionRequest& b) override {
    return answer("create_session " + write_json(b), SessionStarted{"session_started", "s", {}});
  }
  Task<ApiResult<OkSession>> delete_session(const RequestParts&, const Header&, const DeleteSessionPathParams& p,
                                            const DaemonIdQueryParams&) override {
    return answer("delete_session " + p.id, OkSession{true, p.id});
  }
  Task<ApiResult<OkSession>> cancel_session(const RequestParts&, const Header&, const CancelSessionPathParams& p,
                                            const DaemonIdQueryParams&,
                                            const std::optional<CancelSessionRequest>& b) override {
    return answer("cancel_session [" + p.id + "] " + (b ? write_json(*b) : "none"), OkSession{true, p.id});
  }
  Task<ApiResult<OkSession>> commit_session(const RequestParts&, const Header&, const CommitSessionPathParams& p,
                                            const DaemonIdQueryParams&) override {
    return answer("commit_session " + p.id, OkSession{true, p.id});
  }
  Task<ApiResult<SessionHistoryPage>> load_history(const RequestParts&, const Header&, const LoadHistoryPathParams& p,
                                                   const LoadHistoryQueryParams& q) override {
    return answer("load_history " + p.id + " " + std::to_string(q.limit.value_or(-1)), SessionHistoryPage{});
  }
  Task<ApiResult<SessionTurnResponse>> load_turn(const RequestParts&, const Header&, const LoadTurnPathParams& p,
                                                 const LoadTurnQueryParams& q) override {
    return answer("load_turn " + p.id + " " + std::to_string(q.event_index), SessionTurnResponse{});
  }
  Task<ApiResult<VersionInfo>> get_version(const RequestParts& parts, const Header&,
                                           const DaemonIdQueryParams&) override {
    return answer("get_version " + parts.method + " " + parts.host, VersionInfo{"0.1.144", false, std::nullopt});
  }
};

}  // namespace qv::api::testing
