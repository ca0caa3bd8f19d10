// The Agent Client Protocol (version 1) records this client reads and writes,
// with their readers (from the agent's JSON) and writers (to the wire).
//
// Readers are lenient where the protocol is: unknown keys are ignored, an
// optional field of the wrong type reads as absent, and list items that do
// not fit are skipped. A missing or ill-typed required field is an error whose
// text names the field.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"

namespace qv::acp {

using Json = qv::json::Json;

inline constexpr int kProtocolVersion = 1;

// Method names.
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kSessionNew = "session/new";
inline constexpr std::string_view kSessionPrompt = "session/prompt";
inline constexpr std::string_view kSessionCancel = "session/cancel";
inline constexpr std::string_view kSessionUpdate = "session/update";
inline constexpr std::string_view kRequestPermission = "session/request_permission";

struct SessionMode {
  std::string id;
  std::string name;
  std::optional<std::string> description;
};

struct SessionModeState {
  std::string current_mode_id;
  std::vector<SessionMode> available_modes;
};

struct ConfigSelectValue {
  std::string value;
  std::string name;
  std::optional<std::string> description;
};

struct ConfigSelectGroup {
  std::string group;  // the group's id; never shown
  std::string name;   // the group's display name
  std::vector<ConfigSelectValue> options;
};

enum class ConfigCategoryKind { kMode, kModel, kThoughtLevel, kOther };

struct ConfigCategory {
  ConfigCategoryKind kind = ConfigCategoryKind::kOther;
  std::string other;  // the wire text of a category outside the known ones
};

// A select option; options of any other kind are skipped when read.
struct SessionConfigOption {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<ConfigCategory> category;
  std::string current_value;
  std::variant<std::vector<ConfigSelectValue>, std::vector<ConfigSelectGroup>> options;
};

struct AvailableCommand {
  std::string name;
  std::string description;
  std::optional<std::string> input_hint;
};

struct Cost {
  double amount = 0;
  std::string currency;
};

struct UsageUpdate {
  uint64_t used = 0;
  uint64_t size = 0;
  std::optional<Cost> cost;
};

enum class PlanEntryPriority { kHigh, kMedium, kLow };
enum class PlanEntryStatus { kPending, kInProgress, kCompleted };

struct PlanEntry {
  std::string content;
  PlanEntryPriority priority = PlanEntryPriority::kMedium;
  PlanEntryStatus status = PlanEntryStatus::kPending;
};

enum class PermissionOptionKind { kAllowOnce, kAllowAlways, kRejectOnce, kRejectAlways };

struct PermissionOption {
  std::string option_id;
  std::string name;
  PermissionOptionKind kind = PermissionOptionKind::kAllowOnce;
};

// session/request_permission. tool_call stays as the agent sent it.
struct RequestPermissionRequest {
  std::string session_id;
  Json tool_call;
  std::vector<PermissionOption> options;
  std::optional<Json> meta;
};

// The answer to a permission request: an option id, or cancelled (nullopt).
struct PermissionOutcome {
  std::optional<std::string> selected_option_id;
};

enum class StopReason { kEndTurn, kMaxTokens, kMaxTurnRequests, kRefusal, kCancelled };

struct InitializeResponse {
  int protocol_version = 0;
  bool load_session = false;
  bool resume = false;  // sessionCapabilities carries a "resume" entry
};

struct NewSessionResponse {
  std::string session_id;
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> config_options;
};

struct PromptResponse {
  StopReason stop_reason = StopReason::kEndTurn;
};

// One session/update notification: the update's kind ("agent_message_chunk",
// ...) and its object as sent, for the readers below.
struct SessionNotification {
  std::string session_id;
  std::string kind;
  Json update;
};

// --- readers ---------------------------------------------------------------

std::expected<SessionModeState, std::string> read_session_mode_state(const Json& j);
std::expected<SessionConfigOption, std::string> read_config_option(const Json& j);
// Items that are not select options, or do not read, are skipped.
std::vector<SessionConfigOption> read_config_options(const Json& list);
std::expected<AvailableCommand, std::string> read_available_command(const Json& j);
std::vector<AvailableCommand> read_available_commands(const Json& list);
std::expected<UsageUpdate, std::string> read_usage_update(const Json& j);
std::vector<PlanEntry> read_plan_entries(const Json& list);
std::expected<PermissionOption, std::string> read_permission_option(const Json& j);
std::expected<RequestPermissionRequest, std::string> read_request_permission(const Json& j);
std::expected<InitializeResponse, std::string> read_initialize_response(const Json& j);
std::expected<NewSessionResponse, std::string> read_new_session_response(const Json& j);
std::expected<PromptResponse, std::string> read_prompt_response(const Json& j);
std::expected<SessionNotification, std::string> read_session_notification(const Json& j);

// The text of a content block {"type": "text", "text": ...}; nullopt for any
// other block.
std::optional<std::string> text_of_content_block(const Json& block);

// --- writers ---------------------------------------------------------------

// initialize with every client capability off and no client information.
Json initialize_request_json(int protocol_version);
Json new_session_request_json(std::string_view cwd);
// A prompt of one text block.
Json text_prompt_request_json(std::string_view session_id, std::string_view text);
Json request_permission_response_json(const PermissionOutcome& outcome);
// The request as the protocol encodes it ("_meta" only when present).
Json request_permission_json(const RequestPermissionRequest& request);

// --- names -----------------------------------------------------------------

std::string_view wire_name(StopReason r);          // "end_turn", ...
std::string_view display_name(StopReason r);       // "EndTurn", ...
std::string_view wire_name(PermissionOptionKind k);  // "allow_once", ...
std::string_view wire_name(PlanEntryPriority p);   // "high", ...
std::string_view wire_name(PlanEntryStatus s);     // "in_progress", ...
bool is_reject(PermissionOptionKind k);
bool is_allow(PermissionOptionKind k);

}  // namespace qv::acp
