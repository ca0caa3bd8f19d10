// DaemonToClient: the control replies to a phone, written with "t" first and
// the keys in their fixed order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/codec.h"
#include "json/json.h"
#include "protocol/terminal_types.h"

namespace qv::protocol {

enum class DirEntryKind : uint8_t { Dir, File };

enum class E2eeErrorReason : uint8_t { NotEnrolled, BadHandshake, PlaintextRefused, DecryptFailed };

enum class EnrollOutcome : uint8_t { Expired, TooManyAttempts, BadMac, UnknownDevice, NoCeremony };

struct DirEntry {
  std::string name;
  DirEntryKind kind = DirEntryKind::File;
};

struct PlanEntryInfo {
  std::string content;
  std::string priority;
  std::string status;
};

namespace to_client {

struct AuthOk {};
struct AuthError {
  std::string message;
};
struct DirListing {
  std::string path;
  std::vector<DirEntry> entries;
};
struct RecentProjectLaunches {
  std::vector<json::Json> list;  // each written unchanged
};
struct Error {
  std::optional<std::string> session_id;
  std::string message;
};
struct Plan {
  std::string session_id;
  std::vector<PlanEntryInfo> entries;
};
struct TerminalLaunchOptions {
  std::vector<TerminalLaunchOption> options;
};
struct TerminalStarted {
  std::string session_id;
  TerminalInfo session;
  std::optional<uint64_t> replay_from_seq;
};
struct TerminalOutput {
  std::string session_id;
  uint64_t seq = 0;
  std::string data;
  std::string enc;
  std::optional<uint64_t> dropped_before_seq;
};
struct TerminalExit {
  std::string session_id;
  uint64_t seq = 0;
  std::optional<int32_t> exit_code;
  std::optional<std::string> signal;
  std::optional<std::string> reason;
};
struct TerminalError {
  std::optional<std::string> session_id;
  std::string code;
  std::string message;
  std::optional<bool> recoverable;
};
struct TerminalSessions {
  std::vector<TerminalInfo> list;
};
struct E2eeEnrollOk {
  std::vector<std::string> fingerprint;
};
struct E2eeEnrollError {
  EnrollOutcome reason = EnrollOutcome::NoCeremony;
};
struct E2eeHs2 {
  std::string eph_pub;
  std::string confirm;
};
struct E2eeError {
  E2eeErrorReason reason = E2eeErrorReason::BadHandshake;
};
struct Enc {
  uint64_t n = 0;
  std::string c;
};
struct RestResponse {
  std::string id;
  uint16_t status = 0;
  json::Json body;
};

}  // namespace to_client

using DaemonToClient =
    std::variant<to_client::AuthOk, to_client::AuthError, to_client::DirListing, to_client::RecentProjectLaunches,
                 to_client::Error, to_client::Plan, to_client::TerminalLaunchOptions, to_client::TerminalStarted,
                 to_client::TerminalOutput, to_client::TerminalExit, to_client::TerminalError,
                 to_client::TerminalSessions, to_client::E2eeEnrollOk, to_client::E2eeEnrollError,
                 to_client::E2eeHs2, to_client::E2eeError, to_client::Enc, to_client::RestResponse>;

// An object with "t" first, then the variant's keys in order; absent
// optional keys are left out. Cannot fail. Texts may hold invalid UTF-8
// (file names, agent output): write the value with json::dump or
// json::append, which never throw, not with the value's own dump().
json::Json serialize_daemon_to_client(const DaemonToClient& m);

json::Json dir_entry_to_json(const DirEntry& e);
json::Json plan_entry_to_json(const PlanEntryInfo& e);
json::Json e2ee_error_reason_to_json(E2eeErrorReason r);
json::Json enroll_outcome_to_json(EnrollOutcome o);

}  // namespace qv::protocol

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
