// ClientToDaemon: every message a phone sends, tagged by "t", and its three readers.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/error.h"
#include "json/json.h"
#include "protocol/terminal_types.h"

namespace qv::protocol {

enum class PushPlatform : uint8_t { Ios, Android };

// A picture or file attached to a prompt.
struct PromptAttachment {
  std::optional<std::string> id;
  std::string kind;  // "image", or anything else for a file
  std::string mime_type;
  std::optional<std::string> name;
  std::string data;  // standard base64 with padding
};

// The variants, in declaration order. Optional members keep the absence;
// the consumers apply the documented meaning of an absent value.
namespace to_daemon {

struct Auth {
  std::optional<std::string> credential;
};
struct ListDir {
  std::string path;
};
struct GetRecentProjectLaunches {};
struct StartSession {
  std::string agent_id;
  std::string cwd;
  std::optional<bool> persist;  // absent: true
  std::optional<std::string> launch_mode;
  std::optional<std::string> initial_model;
  std::optional<std::string> initial_mode_id;
  std::optional<std::map<std::string, std::string>> initial_config_values;

  bool persists() const { return persist.value_or(true); }
  // (config id, value) pairs; empty when absent.
  std::vector<std::pair<std::string, std::string>> config_pairs() const;
};
struct Prompt {
  std::string session_id;
  std::string text;
  std::vector<std::string> images;
  std::vector<PromptAttachment> attachments;
};
struct PermissionResponse {
  std::string request_id;
  std::optional<std::string> option_id;
  std::optional<bool> allow;
};
struct AttachSession {
  std::string session_id;
  bool supports_binary_history = false;
  std::optional<uint32_t> history_thinning_version;
};
struct LoadTurnDetail {
  std::string session_id;
  int64_t turn_start_index = 0;
  std::string request_id;
};
struct LoadSessionHistory {
  std::string session_id;
  int64_t before = 0;
  std::optional<int64_t> limit;
};
struct LoadSessionTurn {
  std::string session_id;
  int64_t event_index = 0;
};
struct SetMode {
  std::string session_id;
  std::string mode_id;
};
struct SetConfigOption {
  std::string session_id;
  std::string config_id;
  std::string value;
};
struct SetLivePreview {
  std::string session_id;
  bool enabled = false;
  std::optional<uint16_t> port;
  std::optional<std::string> tunnel_protocol;
};
struct GetModelOptionOrder {
  std::string scope;
  std::optional<std::string> session_id;
};
struct SetModelOptionOrder {
  std::string scope;
  std::optional<std::string> session_id;
  std::string config_id;
  std::vector<std::string> values;
};
struct DeleteSession {
  std::string session_id;
};
struct Cancel {
  std::string session_id;
  std::optional<bool> persist;  // absent: true

  bool persists() const { return persist.value_or(true); }
};
struct Interrupt {
  std::string session_id;
};
struct RejectChanges {
  std::string session_id;
};
struct TerminalLaunchOptionsRequest {};
struct TerminalRescan {};
struct TerminalStart {
  std::optional<std::string> session_id;
  std::string cwd;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<TerminalSource> source;
  std::optional<uint16_t> cols;
  std::optional<uint16_t> rows;
};
struct TerminalInput {
  std::string session_id;
  std::string data;  // canonical standard base64
};
struct TerminalResize {
  std::string session_id;
  uint16_t cols = 0;
  uint16_t rows = 0;
};
struct TerminalInterrupt {
  std::string session_id;
};
struct TerminalStop {
  std::string session_id;
  std::optional<bool> kill;
};
struct TerminalAttach {
  std::string session_id;
  std::optional<uint64_t> from_seq;
  std::optional<uint16_t> cols;
  std::optional<uint16_t> rows;
};
struct TerminalList {};
struct RegisterPushToken {
  std::string token;
  PushPlatform platform = PushPlatform::Ios;
};
struct UnregisterPushToken {};
struct E2eeEnroll {
  std::string device_id;
  std::string device_pubkey;  // base64url, decoded by the consumer
  std::string mac;
};
struct E2eeHs1 {
  std::string device_id;
  std::string eph_pub;
};
struct Enc {
  uint64_t n = 0;
  std::string c;
};
struct RestRequest {
  std::string id;
  std::string method;
  std::string path;
  std::optional<std::map<std::string, std::string>> query;
  std::optional<json::Json> body;  // null reads as absent
};

}  // namespace to_daemon

using ClientToDaemon = std::variant<
    to_daemon::Auth, to_daemon::ListDir, to_daemon::GetRecentProjectLaunches, to_daemon::StartSession,
    to_daemon::Prompt, to_daemon::PermissionResponse, to_daemon::AttachSession, to_daemon::LoadTurnDetail,
    to_daemon::LoadSessionHistory, to_daemon::LoadSessionTurn, to_daemon::SetMode, to_daemon::SetConfigOption,
    to_daemon::SetLivePreview, to_daemon::GetModelOptionOrder, to_daemon::SetModelOptionOrder,
    to_daemon::DeleteSession, to_daemon::Cancel, to_daemon::Interrupt, to_daemon::RejectChanges,
    to_daemon::TerminalLaunchOptionsRequest, to_daemon::TerminalRescan, to_daemon::TerminalStart,
    to_daemon::TerminalInput, to_daemon::TerminalResize, to_daemon::TerminalInterrupt, to_daemon::TerminalStop,
    to_daemon::TerminalAttach, to_daemon::TerminalList, to_daemon::RegisterPushToken,
    to_daemon::UnregisterPushToken, to_daemon::E2eeEnroll, to_daemon::E2eeHs1, to_daemon::Enc,
    to_daemon::RestRequest>;

using ReadResult = std::expected<ClientToDaemon, json::ReadError>;

// A local session WebSocket text frame; errors carry " at line {} column {}".
ReadResult parse_client_to_daemon_text(std::string_view text);
// The opened plaintext of a sealed frame (UTF-8 JSON); errors carry positions.
ReadResult parse_client_to_daemon_bytes(std::string_view bytes);
// The payload of a relay envelope, taken over; errors carry no position.
ReadResult client_to_daemon_from_value(json::Json value);

// The wire tag of a message ("auth", "prompt", ...).
std::string_view client_message_tag(const ClientToDaemon& m);

json::Json push_platform_to_json(PushPlatform p);

}  // namespace qv::protocol
