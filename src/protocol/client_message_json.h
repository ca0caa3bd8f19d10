// ClientToDaemon's wire mapping, apart from the messages: only the readers
// and the round-trip fuzz target need it, and its records' constant tuples
// cost every source that names a message.
#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "protocol/client_message.h"
#include "protocol/terminal_types_json.h"

namespace qv::json {

template <>
struct EnumNames<protocol::PushPlatform> {
  static constexpr std::array<std::string_view, 2> names = {"ios", "android"};
};

template <>
struct Record<protocol::PromptAttachment> {
  using T = protocol::PromptAttachment;
  static constexpr std::string_view name = "PromptAttachment";
  // id and name may be cut off the array form too, so an empty array
  // reports the kind (position 1) as missing.
  static constexpr auto fields =
      std::tuple{dflt("id", &T::id), req("kind", &T::kind), req("mime_type", &T::mime_type),
                 dflt("name", &T::name), req("data", &T::data)};
};

// Every field that is not required is declared dflt: a message's array form
// may end after its last required element.
#define QV_STRUCT_VARIANT(Type, Expecting, ...)                                 \
  template <>                                                                   \
  struct Record<protocol::to_daemon::Type> {                                    \
    using T = protocol::to_daemon::Type;                                        \
    static constexpr std::string_view name = #Type;                             \
    static constexpr std::string_view expecting = Expecting;                    \
    static constexpr auto fields = std::tuple{__VA_ARGS__};                     \
  };
#define QV_UNIT_VARIANT(Type)                                                   \
  template <>                                                                   \
  struct Record<protocol::to_daemon::Type> {                                    \
    static constexpr std::string_view name = #Type;                             \
    static constexpr auto fields = std::tuple{};                                \
  };

QV_STRUCT_VARIANT(Auth, "struct variant ClientToDaemon::Auth", dflt("credential", &T::credential))
QV_STRUCT_VARIANT(ListDir, "struct variant ClientToDaemon::ListDir", req("path", &T::path))
QV_UNIT_VARIANT(GetRecentProjectLaunches)
QV_STRUCT_VARIANT(StartSession, "struct variant ClientToDaemon::StartSession", req("agent_id", &T::agent_id),
                  req("cwd", &T::cwd), dflt("persist", &T::persist), dflt("launch_mode", &T::launch_mode),
                  dflt("initial_model", &T::initial_model), dflt("initial_mode_id", &T::initial_mode_id),
                  dflt("initial_config_values", &T::initial_config_values))
QV_STRUCT_VARIANT(Prompt, "struct variant ClientToDaemon::Prompt", req("session_id", &T::session_id),
                  req("text", &T::text), dflt("images", &T::images), dflt("attachments", &T::attachments))
QV_STRUCT_VARIANT(PermissionResponse, "struct variant ClientToDaemon::PermissionResponse",
                  req("request_id", &T::request_id), dflt("option_id", &T::option_id), dflt("allow", &T::allow))
QV_STRUCT_VARIANT(AttachSession, "struct variant ClientToDaemon::AttachSession", req("session_id", &T::session_id),
                  dflt("supports_binary_history", &T::supports_binary_history),
                  dflt("history_thinning_version", &T::history_thinning_version))
QV_STRUCT_VARIANT(LoadTurnDetail, "struct variant ClientToDaemon::LoadTurnDetail",
                  req("session_id", &T::session_id), req("turn_start_index", &T::turn_start_index),
                  req("request_id", &T::request_id))
QV_STRUCT_VARIANT(LoadSessionHistory, "struct variant ClientToDaemon::LoadSessionHistory",
                  req("session_id", &T::session_id), req("before", &T::before), dflt("limit", &T::limit))
QV_STRUCT_VARIANT(LoadSessionTurn, "struct variant ClientToDaemon::LoadSessionTurn",
                  req("session_id", &T::session_id), req("event_index", &T::event_index))
QV_STRUCT_VARIANT(SetMode, "struct variant ClientToDaemon::SetMode", req("session_id", &T::session_id),
                  req("mode_id", &T::mode_id))
QV_STRUCT_VARIANT(SetConfigOption, "struct variant ClientToDaemon::SetConfigOption",
                  req("session_id", &T::session_id), req("config_id", &T::config_id), req("value", &T::value))
QV_STRUCT_VARIANT(SetLivePreview, "struct variant ClientToDaemon::SetLivePreview",
                  req("session_id", &T::session_id), req("enabled", &T::enabled), dflt("port", &T::port),
                  dflt("tunnel_protocol", &T::tunnel_protocol).also("tunnelProtocol"))
QV_STRUCT_VARIANT(GetModelOptionOrder, "struct variant ClientToDaemon::GetModelOptionOrder",
                  req("scope", &T::scope), dflt("session_id", &T::session_id))
QV_STRUCT_VARIANT(SetModelOptionOrder, "struct variant ClientToDaemon::SetModelOptionOrder",
                  req("scope", &T::scope), dflt("session_id", &T::session_id), req("config_id", &T::config_id),
                  dflt("values", &T::values))
QV_STRUCT_VARIANT(DeleteSession, "struct variant ClientToDaemon::DeleteSession", req("session_id", &T::session_id))
QV_STRUCT_VARIANT(Cancel, "struct variant ClientToDaemon::Cancel", req("session_id", &T::session_id),
                  dflt("persist", &T::persist))
QV_STRUCT_VARIANT(Interrupt, "struct variant ClientToDaemon::Interrupt", req("session_id", &T::session_id))
QV_STRUCT_VARIANT(RejectChanges, "struct variant ClientToDaemon::RejectChanges", req("session_id", &T::session_id))
QV_UNIT_VARIANT(TerminalLaunchOptionsRequest)
QV_UNIT_VARIANT(TerminalRescan)
QV_STRUCT_VARIANT(TerminalStart, "struct variant ClientToDaemon::TerminalStart", dflt("session_id", &T::session_id),
                  req("cwd", &T::cwd), dflt("command", &T::command), dflt("args", &T::args),
                  dflt("source", &T::source), dflt("cols", &T::cols), dflt("rows", &T::rows))
QV_STRUCT_VARIANT(TerminalInput, "struct variant ClientToDaemon::TerminalInput", req("session_id", &T::session_id),
                  req("data", &T::data))
QV_STRUCT_VARIANT(TerminalResize, "struct variant ClientToDaemon::TerminalResize",
                  req("session_id", &T::session_id), req("cols", &T::cols), req("rows", &T::rows))
QV_STRUCT_VARIANT(TerminalInterrupt, "struct variant ClientToDaemon::TerminalInterrupt",
                  req("session_id", &T::session_id))
QV_STRUCT_VARIANT(TerminalStop, "struct variant ClientToDaemon::TerminalStop", req("session_id", &T::session_id),
                  dflt("kill", &T::kill))
QV_STRUCT_VARIANT(TerminalAttach, "struct variant ClientToDaemon::TerminalAttach",
                  req("session_id", &T::session_id), dflt("from_seq", &T::from_seq), dflt("cols", &T::cols),
                  dflt("rows", &T::rows))
QV_UNIT_VARIANT(TerminalList)
QV_STRUCT_VARIANT(RegisterPushToken, "struct variant ClientToDaemon::RegisterPushToken", req("token", &T::token),
                  req("platform", &T::platform))
QV_UNIT_VARIANT(UnregisterPushToken)
QV_STRUCT_VARIANT(E2eeEnroll, "struct variant ClientToDaemon::E2eeEnroll", req("device_id", &T::device_id),
                  req("device_pubkey", &T::device_pubkey), req("mac", &T::mac))
QV_STRUCT_VARIANT(E2eeHs1, "struct variant ClientToDaemon::E2eeHs1", req("device_id", &T::device_id),
                  req("eph_pub", &T::eph_pub))
QV_STRUCT_VARIANT(Enc, "struct variant ClientToDaemon::Enc", req("n", &T::n), req("c", &T::c))
QV_STRUCT_VARIANT(RestRequest, "struct variant ClientToDaemon::RestRequest", req("id", &T::id),
                  req("method", &T::method), req("path", &T::path), dflt("query", &T::query),
                  dflt("body", &T::body))

#undef QV_STRUCT_VARIANT
#undef QV_UNIT_VARIANT

template <>
struct Tagged<protocol::ClientToDaemon> {
  static constexpr std::string_view key = "t";
  static constexpr std::string_view name = "ClientToDaemon";
  static constexpr std::array<std::string_view, 34> tags = {
      "auth",
      "list_dir",
      "get_recent_project_launches",
      "start_session",
      "prompt",
      "permission_response",
      "attach_session",
      "load_turn_detail",
      "load_session_history",
      "load_session_turn",
      "set_mode",
      "set_config_option",
      "set_live_preview",
      "get_model_option_order",
      "set_model_option_order",
      "delete_session",
      "cancel",
      "interrupt",
      "reject_changes",
      "terminal_launch_options_request",
      "terminal_rescan",
      "terminal_start",
      "terminal_input",
      "terminal_resize",
      "terminal_interrupt",
      "terminal_stop",
      "terminal_attach",
      "terminal_list",
      "register_push_token",
      "unregister_push_token",
      "e2ee_enroll",
      "e2ee_hs1",
      "enc",
      "rest_request",
  };
};

}  // namespace qv::json
