// One session as the HTTP API reports it, with its status, restore mode and
// live-preview state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/codec.h"
#include "quillvane-api/models/config_options.h"

namespace qv::api {

enum class SessionStatus : uint8_t { Active, Suspended, Resurrecting, Ended, Failed };
enum class RestoreMode : uint8_t { NativeResume, NativeLoad, FallbackContext };

struct LivePreviewInfo {
  bool enabled = false;
  int32_t port = 0;
  std::string scope;
  std::optional<std::string> tunnel_protocol;  // key "tunnelProtocol"
  std::string status;                          // free text
  int64_t updated_at = 0;
  std::optional<std::string> url;
  std::optional<std::string> error;
};

struct SessionInfo {
  std::string id;
  std::string agent_id;
  std::string agent_name;
  std::string cwd;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool waiting = false;
  std::optional<int64_t> waiting_started_at;
  std::optional<int64_t> last_turn_started_at;
  std::optional<int64_t> last_turn_finished_at;
  std::optional<int64_t> last_turn_duration_ms;
  bool attached = false;
  SessionStatus status = SessionStatus::Active;
  std::optional<bool> active;
  std::optional<int64_t> ended_at;
  std::optional<std::string> ended_reason;
  int32_t turn_count = 0;
  double cost_turn = 0;     // written as null when not finite
  double cost_session = 0;  // likewise
  std::string tracker_mode;
  std::optional<std::string> current_mode;
  std::optional<std::string> current_mode_id;
  std::optional<std::vector<SessionModeInfo>> available_modes;
  std::optional<std::vector<SessionConfigOptionInfo>> config_options;
  std::optional<RestoreMode> restore_mode;
  std::optional<std::string> restore_error;
  std::optional<LivePreviewInfo> live_preview;
  std::optional<std::string> launch_mode;
};

}  // namespace qv::api

template <>
struct qv::json::EnumNames<qv::api::SessionStatus> {
  static constexpr std::array<std::string_view, 5> names = {"active", "suspended", "resurrecting", "ended", "failed"};
};

template <>
struct qv::json::EnumNames<qv::api::RestoreMode> {
  static constexpr std::array<std::string_view, 3> names = {"native_resume", "native_load", "fallback_context"};
};

template <>
struct qv::json::Record<qv::api::LivePreviewInfo> {
  using T = qv::api::LivePreviewInfo;
  static constexpr std::string_view name = "LivePreviewInfo";
  static constexpr auto fields = std::tuple{req("enabled", &T::enabled), req("port", &T::port),
                                            req("scope", &T::scope),     opt("tunnelProtocol", &T::tunnel_protocol),
                                            req("status", &T::status),   req("updated_at", &T::updated_at),
                                            opt("url", &T::url),         opt("error", &T::error)};
};

template <>
struct qv::json::Record<qv::api::SessionInfo> {
  using T = qv::api::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            req("agent_id", &T::agent_id),
                                            req("agent_name", &T::agent_name),
                                            req("cwd", &T::cwd),
                                            req("created_at", &T::created_at),
                                            req("updated_at", &T::updated_at),
                                            req("waiting", &T::waiting),
                                            opt("waiting_started_at", &T::waiting_started_at),
                                            opt("last_turn_started_at", &T::last_turn_started_at),
                                            opt("last_turn_finished_at", &T::last_turn_finished_at),
                                            opt("last_turn_duration_ms", &T::last_turn_duration_ms),
                                            req("attached", &T::attached),
                                            req("status", &T::status),
                                            opt("active", &T::active),
                                            opt("ended_at", &T::ended_at),
                                            opt("ended_reason", &T::ended_reason),
                                            req("turn_count", &T::turn_count),
                                            req("cost_turn", &T::cost_turn),
                                            req("cost_session", &T::cost_session),
                                            req("tracker_mode", &T::tracker_mode),
                                            opt("current_mode", &T::current_mode),
                                            opt("current_mode_id", &T::current_mode_id),
                                            opt("available_modes", &T::available_modes),
                                            opt("config_options", &T::config_options),
                                            opt("restore_mode", &T::restore_mode),
                                            opt("restore_error", &T::restore_error),
                                            opt("live_preview", &T::live_preview),
                                            opt("launch_mode", &T::launch_mode)};
};
