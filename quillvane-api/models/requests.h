// What a request brings in: the three JSON bodies, the query records, the
// path record and the credential header record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/codec.h"

namespace qv::api {

struct CreateSessionRequest {
  std::string agent_id;
  std::string cwd;
  std::optional<bool> persist;
  std::optional<std::string> launch_mode;
  std::optional<std::string> initial_model;
  std::optional<std::string> initial_mode_id;
  std::optional<std::map<std::string, std::string>> initial_config_values;
};

struct CancelSessionRequest {
  std::optional<bool> persist;
};

struct SetModelOptionOrderRequest {
  std::string scope;
  std::optional<std::string> session_id;
  std::string config_id;
  std::vector<std::string> values;
};

// Query records. daemon_id is read by every operation and used by none.
struct DaemonIdQueryParams {
  std::optional<std::string> daemon_id;
};

struct LoadTurnQueryParams {
  std::optional<std::string> daemon_id;
  int32_t event_index = 0;
};

struct LoadHistoryQueryParams {
  std::optional<std::string> daemon_id;
  std::optional<int64_t> before;
  std::optional<int32_t> limit;
  std::optional<int32_t> thinning_version;
};

struct ListDirQueryParams {
  std::optional<std::string> daemon_id;
  std::string path;
};

struct GetLaunchPrefsQueryParams {
  std::optional<std::string> daemon_id;
  std::string agent_id;
  std::optional<std::string> cwd;
};

struct GetModelOptionOrderQueryParams {
  std::optional<std::string> daemon_id;
  std::string scope;
  std::optional<std::string> session_id;
};

// The decoded {id} segment; the eight path records differ only in name.
struct IdPathParams {
  std::string id;
};
using InstallAgentPathParams = IdPathParams;
using UpdateAgentPathParams = IdPathParams;
using RemoveAgentPathParams = IdPathParams;
using DeleteSessionPathParams = IdPathParams;
using CancelSessionPathParams = IdPathParams;
using CommitSessionPathParams = IdPathParams;
using LoadHistoryPathParams = IdPathParams;
using LoadTurnPathParams = IdPathParams;

struct CredentialHeaderParams {
  std::optional<std::string> x_quillvane_credential;
};

}  // namespace qv::api

template <>
struct qv::json::Record<qv::api::CreateSessionRequest> {
  using T = qv::api::CreateSessionRequest;
  static constexpr std::string_view name = "CreateSessionRequest";
  static constexpr auto fields = std::tuple{req("agent_id", &T::agent_id),
                                            req("cwd", &T::cwd),
                                            opt("persist", &T::persist),
                                            opt("launch_mode", &T::launch_mode),
                                            opt("initial_model", &T::initial_model),
                                            opt("initial_mode_id", &T::initial_mode_id),
                                            opt("initial_config_values", &T::initial_config_values)};
};

template <>
struct qv::json::Record<qv::api::CancelSessionRequest> {
  using T = qv::api::CancelSessionRequest;
  static constexpr std::string_view name = "CancelSessionRequest";
  static constexpr auto fields = std::tuple{opt("persist", &T::persist)};
};

template <>
struct qv::json::Record<qv::api::SetModelOptionOrderRequest> {
  using T = qv::api::SetModelOptionOrderRequest;
  static constexpr std::string_view name = "SetModelOptionOrderRequest";
  static constexpr auto fields = std::tuple{req("scope", &T::scope), opt("session_id", &T::session_id),
                                            req("config_id", &T::config_id), req("values", &T::values)};
};
