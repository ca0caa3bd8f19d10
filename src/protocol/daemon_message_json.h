// DaemonToClient's wire mapping, apart from the messages: only the writer
// needs it, and its records' constant tuples cost every source that names a
// message.
#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "protocol/daemon_message.h"
#include "protocol/terminal_types_json.h"

namespace qv::json {

template <>
struct EnumNames<protocol::DirEntryKind> {
  static constexpr std::array<std::string_view, 2> names = {"dir", "file"};
};
template <>
struct EnumNames<protocol::E2eeErrorReason> {
  static constexpr std::array<std::string_view, 4> names = {"not_enrolled", "bad_handshake", "plaintext_refused",
                                                            "decrypt_failed"};
};
template <>
struct EnumNames<protocol::EnrollOutcome> {
  static constexpr std::array<std::string_view, 5> names = {"expired", "too_many_attempts", "bad_mac",
                                                            "unknown_device", "no_ceremony"};
};

template <>
struct Record<protocol::DirEntry> {
  using T = protocol::DirEntry;
  static constexpr std::string_view name = "DirEntry";
  static constexpr auto fields = std::tuple{req("name", &T::name), req("kind", &T::kind)};
};
template <>
struct Record<protocol::PlanEntryInfo> {
  using T = protocol::PlanEntryInfo;
  static constexpr std::string_view name = "PlanEntryInfo";
  static constexpr auto fields =
      std::tuple{req("content", &T::content), req("priority", &T::priority), req("status", &T::status)};
};

#define QV_REPLY(Type, ...)                                 \
  template <>                                               \
  struct Record<protocol::to_client::Type> {                \
    using T = protocol::to_client::Type;                    \
    static constexpr std::string_view name = #Type;         \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };

QV_REPLY(AuthOk)
QV_REPLY(AuthError, req("message", &T::message))
QV_REPLY(DirListing, req("path", &T::path), req("entries", &T::entries))
QV_REPLY(RecentProjectLaunches, req("list", &T::list))
QV_REPLY(Error, opt("session_id", &T::session_id), req("message", &T::message))
QV_REPLY(Plan, req("session_id", &T::session_id), req("entries", &T::entries))
QV_REPLY(TerminalLaunchOptions, req("options", &T::options))
QV_REPLY(TerminalStarted, req("session_id", &T::session_id), req("session", &T::session),
         opt("replay_from_seq", &T::replay_from_seq))
QV_REPLY(TerminalOutput, req("session_id", &T::session_id), req("seq", &T::seq), req("data", &T::data),
         req("enc", &T::enc), opt("dropped_before_seq", &T::dropped_before_seq))
QV_REPLY(TerminalExit, req("session_id", &T::session_id), req("seq", &T::seq), opt("exit_code", &T::exit_code),
         opt("signal", &T::signal), opt("reason", &T::reason))
QV_REPLY(TerminalError, opt("session_id", &T::session_id), req("code", &T::code), req("message", &T::message),
         opt("recoverable", &T::recoverable))
QV_REPLY(TerminalSessions, req("list", &T::list))
QV_REPLY(E2eeEnrollOk, req("fingerprint", &T::fingerprint))
QV_REPLY(E2eeEnrollError, req("reason", &T::reason))
QV_REPLY(E2eeHs2, req("eph_pub", &T::eph_pub), req("confirm", &T::confirm))
QV_REPLY(E2eeError, req("reason", &T::reason))
QV_REPLY(Enc, req("n", &T::n), req("c", &T::c))
QV_REPLY(RestResponse, req("id", &T::id), req("status", &T::status), req("body", &T::body))

#undef QV_REPLY

template <>
struct Tagged<protocol::DaemonToClient> {
  static constexpr std::string_view key = "t";
  static constexpr std::string_view name = "DaemonToClient";
  static constexpr std::array<std::string_view, 18> tags = {
      "auth_ok",          "auth_error",        "dir_listing",     "recent_project_launches",
      "error",            "plan",              "terminal_launch_options", "terminal_started",
      "terminal_output",  "terminal_exit",     "terminal_error",  "terminal_sessions",
      "e2ee_enroll_ok",   "e2ee_enroll_error", "e2ee_hs2",        "e2ee_error",
      "enc",              "rest_response"};
};

}  // namespace qv::json
