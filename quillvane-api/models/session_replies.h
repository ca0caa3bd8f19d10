// The replies of the session and version operations, and the error body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/codec.h"
#include "quillvane-api/models/session_info.h"

namespace qv::api {

struct OkSession {
  bool ok = false;
  std::string session_id;
};

struct SessionStarted {
  std::string t;  // free text; the router sends "session_started"
  std::string session_id;
  SessionInfo session;
};

// History elements are carried as they are, members in the order read.
struct SessionHistoryPage {
  std::string t;
  std::string session_id;
  std::vector<json::Json> history;
  int32_t history_start = 0;
  int32_t history_total = 0;
  bool has_more_history = false;
};

struct SessionTurnResponse {
  std::string t;
  std::string session_id;
  std::vector<json::Json> history;
  int32_t history_start = 0;
  int32_t history_total = 0;
  bool has_more_history = false;
  int32_t event_index = 0;
};

struct VersionInfo {
  std::string version;
  bool update_available = false;
  std::optional<std::string> latest_version;
};

// Written only.
struct ApiError {
  std::string error;
  std::optional<std::string> message;
};

}  // namespace qv::api

template <>
struct qv::json::Record<qv::api::OkSession> {
  using T = qv::api::OkSession;
  static constexpr std::string_view name = "OkSession";
  static constexpr auto fields = std::tuple{req("ok", &T::ok), req("session_id", &T::session_id)};
};

template <>
struct qv::json::Record<qv::api::SessionStarted> {
  using T = qv::api::SessionStarted;
  static constexpr std::string_view name = "SessionStarted";
  static constexpr auto fields =
      std::tuple{req("t", &T::t), req("session_id", &T::session_id), req("session", &T::session)};
};

template <>
struct qv::json::Record<qv::api::SessionHistoryPage> {
  using T = qv::api::SessionHistoryPage;
  static constexpr std::string_view name = "SessionHistoryPage";
  static constexpr auto fields = std::tuple{req("t", &T::t),
                                            req("session_id", &T::session_id),
                                            req("history", &T::history),
                                            req("history_start", &T::history_start),
                                            req("history_total", &T::history_total),
                                            req("has_more_history", &T::has_more_history)};
};

template <>
struct qv::json::Record<qv::api::SessionTurnResponse> {
  using T = qv::api::SessionTurnResponse;
  static constexpr std::string_view name = "SessionTurnResponse";
  static constexpr auto fields = std::tuple{req("t", &T::t),
                                            req("session_id", &T::session_id),
                                            req("history", &T::history),
                                            req("history_start", &T::history_start),
                                            req("history_total", &T::history_total),
                                            req("has_more_history", &T::has_more_history),
                                            req("event_index", &T::event_index)};
};

template <>
struct qv::json::Record<qv::api::VersionInfo> {
  using T = qv::api::VersionInfo;
  static constexpr std::string_view name = "VersionInfo";
  static constexpr auto fields = std::tuple{req("version", &T::version), req("update_available", &T::update_available),
                                            opt("latest_version", &T::latest_version)};
};

template <>
struct qv::json::Record<qv::api::ApiError> {
  using T = qv::api::ApiError;
  static constexpr std::string_view name = "ApiError";
  static constexpr auto fields = std::tuple{req("error", &T::error), opt("message", &T::message)};
};
