// DaemonToClient: the control replies to a phone, written with "t" first and
// the keys in their fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
