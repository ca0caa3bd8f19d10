#include "acp/protocol.h"

#include <utility>

namespace qv::acp {
namespace {

std::string missing(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::string wrong_type(std::string_view field, std::string_view expected) {
  return "invalid type for `" + std::string(field) + "`: expected " + std::string(expected);
}

const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end()) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> required_string(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(wrong_type(key, "a string"));
  return v->get<std::string>();
}

// An optional text: absent, null or of another type reads as nullopt.
std::optional<std::string> optional_string(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::expected<uint64_t, std::string> required_u64(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_number_unsigned()) {
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return std::unexpected(wrong_type(key, "an unsigned integer"));
  }
  return v->get<uint64_t>();
}

std::expected<const Json*, std::string> required_object(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_object()) return std::unexpected(wrong_type(key, "an object"));
  return v;
}

std::expected<const Json*, std::string> required_array(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(wrong_type(key, "an array"));
  return v;
}

std::expected<ConfigSelectValue, std::string> read_select_value(const Json& j) {
  auto value = required_string(j, "value");
  if (!value) return std::unexpected(value.error());
  auto name = required_string(j, "name");
  if (!name) return std::unexpected(name.error());
  return ConfigSelectValue{std::move(*value), std::move(*name), optional_string(j, "description")};
}

std::vector<ConfigSelectValue> read_select_values(const Json& list) {
  std::vector<ConfigSelectValue> out;
  for (const Json& item : list) {
    if (auto v = read_select_value(item)) out.push_back(std::move(*v));
  }
  return out;
}

ConfigCategory read_category(const std::string& text) {
  if (text == "mode") return {ConfigCategoryKind::kMode, {}};
  if (text == "model") return {ConfigCategoryKind::kModel, {}};
  if (text == "thought_level") return {ConfigCategoryKind::kThoughtLevel, {}};
  return {ConfigCategoryKind::kOther, text};
}

template <class T, class Read>
std::vector<T> read_list(const Json& list, Read read) {
  std::vector<T> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (auto v = read(item)) out.push_back(std::move(*v));
  }
  return out;
}

std::optional<StopReason> stop_reason_from_wire(std::string_view s) {
  if (s == "end_turn") return StopReason::kEndTurn;
  if (s == "max_tokens") return StopReason::kMaxTokens;
  if (s == "max_turn_requests") return StopReason::kMaxTurnRequests;
  if (s == "refusal") return StopReason::kRefusal;
  if (s == "cancelled") return StopReason::kCancelled;
  return std::nullopt;
}

}  // namespace

std::expected<SessionModeState, std::string> read_session_mode_state(const Json& j) {
  auto current = required_string(j, "currentModeId");
  if (!current) return std::unexpected(current.error());
  SessionModeState state{std::move(*current), {}};
  if (const Json* modes = member(j, "availableModes"); modes != nullptr && modes->is_array()) {
    for (const Json& m : *modes) {
      auto id = required_string(m, "id");
      auto name = required_string(m, "name");
      if (!id || !name) continue;
      state.available_modes.push_back({std::move(*id), std::move(*name), optional_string(m, "description")});
    }
  }
  return state;
}

std::expected<SessionConfigOption, std::string> read_config_option(const Json& j) {
  auto id = required_string(j, "id");
  if (!id) return std::unexpected(id.error());
  auto name = required_string(j, "name");
  if (!name) return std::unexpected(name.error());
  auto type = required_string(j, "type");
  if (!type) return std::unexpected(type.error());
  if (*type != "select") return std::unexpected("unsupported option type `" + *type + "`");
  auto current = required_string(j, "currentValue");
  if (!current) return std::unexpected(current.error());
  auto options = required_array(j, "options");
  if (!options) return std::unexpected(options.error());

  SessionConfigOption out;
  out.id = std::move(*id);
  out.name = std::move(*name);
  out.description = optional_string(j, "description");
  if (auto category = optional_string(j, "category")) out.category = read_category(*category);
  out.current_value = std::move(*current);
  // Groups carry an "options" list of their own; a flat list does not.
  const Json& list = **options;
  bool grouped = !list.empty() && list.front().is_object() && list.front().contains("options");
  if (grouped) {
    std::vector<ConfigSelectGroup> groups;
    for (const Json& g : list) {
      auto group_name = required_string(g, "name");
      const Json* values = member(g, "options");
      if (!group_name || values == nullptr || !values->is_array()) continue;
      groups.push_back({optional_string(g, "group").value_or(""), std::move(*group_name),
                        read_select_values(*values)});
    }
    out.options = std::move(groups);
  } else {
    out.options = read_select_values(list);
  }
  return out;
}

std::vector<SessionConfigOption> read_config_options(const Json& list) {
  return read_list<SessionConfigOption>(list, read_config_option);
}

std::expected<AvailableCommand, std::string> read_available_command(const Json& j) {
  auto name = required_string(j, "name");
  if (!name) return std::unexpected(name.error());
  auto description = required_string(j, "description");
  if (!description) return std::unexpected(description.error());
  AvailableCommand out{std::move(*name), std::move(*description), std::nullopt};
  if (const Json* input = member(j, "input"); input != nullptr && input->is_object()) {
    out.input_hint = optional_string(*input, "hint");
  }
  return out;
}

std::vector<AvailableCommand> read_available_commands(const Json& list) {
  return read_list<AvailableCommand>(list, read_available_command);
}

std::expected<UsageUpdate, std::string> read_usage_update(const Json& j) {
  auto used = required_u64(j, "used");
  if (!used) return std::unexpected(used.error());
  auto size = required_u64(j, "size");
  if (!size) return std::unexpected(size.error());
  UsageUpdate out{*used, *size, std::nullopt};
  if (const Json* cost = member(j, "cost"); cost != nullptr && cost->is_object()) {
    const Json* amount = member(*cost, "amount");
    auto currency = optional_string(*cost, "currency");
    if (amount != nullptr && amount->is_number() && currency) {
      out.cost = Cost{amount->get<double>(), std::move(*currency)};
    }
  }
  return out;
}

std::vector<PlanEntry> read_plan_entries(const Json& list) {
  return read_list<PlanEntry>(list, [](const Json& j) -> std::optional<PlanEntry> {
    auto content = required_string(j, "content");
    auto priority = required_string(j, "priority");
    auto status = required_string(j, "status");
    if (!content || !priority || !status) return std::nullopt;
    PlanEntry e{std::move(*content)};
    if (*priority == "high") {
      e.priority = PlanEntryPriority::kHigh;
    } else if (*priority == "medium") {
      e.priority = PlanEntryPriority::kMedium;
    } else if (*priority == "low") {
      e.priority = PlanEntryPriority::kLow;
    } else {
      return std::nullopt;
    }
    if (*status == "pending") {
      e.status = PlanEntryStatus::kPending;
    } else if (*status == "in_progress") {
      e.status = PlanEntryStatus::kInProgress;
    } else if (*status == "completed") {
      e.status = PlanEntryStatus::kCompleted;
    } else {
      return std::nullopt;
    }
    return e;
  });
}

std::expected<PermissionOption, std::string> read_permission_option(const Json& j) {
  auto id = required_string(j, "optionId");
  if (!id) return std::unexpected(id.error());
  auto name = required_string(j, "name");
  if (!name) return std::unexpected(name.error());
  auto kind = required_string(j, "kind");
  if (!kind) return std::unexpected(kind.error());
  PermissionOption out{std::move(*id), std::move(*name)};
  if (*kind == "allow_once") {
    out.kind = PermissionOptionKind::kAllowOnce;
  } else if (*kind == "allow_always") {
    out.kind = PermissionOptionKind::kAllowAlways;
  } else if (*kind == "reject_once") {
    out.kind = PermissionOptionKind::kRejectOnce;
  } else if (*kind == "reject_always") {
    out.kind = PermissionOptionKind::kRejectAlways;
  } else {
    return std::unexpected("unknown variant `" + *kind + "` for `kind`");
  }
  return out;
}

std::expected<RequestPermissionRequest, std::string> read_request_permission(const Json& j) {
  auto session_id = required_string(j, "sessionId");
  if (!session_id) return std::unexpected(session_id.error());
  auto tool_call = required_object(j, "toolCall");
  if (!tool_call) return std::unexpected(tool_call.error());
  auto options = required_array(j, "options");
  if (!options) return std::unexpected(options.error());
  RequestPermissionRequest out{std::move(*session_id), **tool_call, {}, std::nullopt};
  for (const Json& o : **options) {
    auto option = read_permission_option(o);
    if (!option) return std::unexpected("options: " + option.error());
    out.options.push_back(std::move(*option));
  }
  if (const Json* meta = member(j, "_meta"); meta != nullptr && meta->is_object()) out.meta = *meta;
  return out;
}

std::expected<InitializeResponse, std::string> read_initialize_response(const Json& j) {
  if (!j.is_object()) return std::unexpected(wrong_type("result", "an object"));
  const Json* version = member(j, "protocolVersion");
  if (version == nullptr) return std::unexpected(missing("protocolVersion"));
  if (!version->is_number_unsigned() || version->get<uint64_t>() > 65535) {
    return std::unexpected(wrong_type("protocolVersion", "an unsigned 16-bit integer"));
  }
  InitializeResponse out{static_cast<int>(version->get<uint64_t>())};
  if (const Json* caps = member(j, "agentCapabilities"); caps != nullptr && caps->is_object()) {
    if (const Json* load = member(*caps, "loadSession"); load != nullptr && load->is_boolean()) {
      out.load_session = load->get<bool>();
    }
    if (const Json* session = member(*caps, "sessionCapabilities"); session != nullptr) {
      const Json* resume = member(*session, "resume");
      out.resume = resume != nullptr && resume->is_object();
    }
  }
  return out;
}

std::expected<NewSessionResponse, std::string> read_new_session_response(const Json& j) {
  auto session_id = required_string(j, "sessionId");
  if (!session_id) return std::unexpected(session_id.error());
  NewSessionResponse out{std::move(*session_id), std::nullopt, std::nullopt};
  if (const Json* modes = member(j, "modes"); modes != nullptr && modes->is_object()) {
    if (auto state = read_session_mode_state(*modes)) out.modes = std::move(*state);
  }
  if (const Json* options = member(j, "configOptions"); options != nullptr && options->is_array()) {
    out.config_options = read_config_options(*options);
  }
  return out;
}

std::expected<PromptResponse, std::string> read_prompt_response(const Json& j) {
  auto reason = required_string(j, "stopReason");
  if (!reason) return std::unexpected(reason.error());
  auto parsed = stop_reason_from_wire(*reason);
  if (!parsed) return std::unexpected("unknown variant `" + *reason + "` for `stopReason`");
  return PromptResponse{*parsed};
}

std::expected<SessionNotification, std::string> read_session_notification(const Json& j) {
  auto session_id = required_string(j, "sessionId");
  if (!session_id) return std::unexpected(session_id.error());
  auto update = required_object(j, "update");
  if (!update) return std::unexpected(update.error());
  auto kind = required_string(**update, "sessionUpdate");
  if (!kind) return std::unexpected("update: " + kind.error());
  return SessionNotification{std::move(*session_id), std::move(*kind), **update};
}

std::optional<std::string> text_of_content_block(const Json& block) {
  if (optional_string(block, "type") != "text") return std::nullopt;
  return optional_string(block, "text");
}

Json initialize_request_json(int protocol_version) {
  return Json{{"protocolVersion", protocol_version},
              {"clientCapabilities",
               {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}}};
}

Json new_session_request_json(std::string_view cwd) {
  return Json{{"cwd", cwd}, {"mcpServers", Json::array()}};
}

Json text_prompt_request_json(std::string_view session_id, std::string_view text) {
  Json block{{"type", "text"}, {"text", text}};
  return Json{{"sessionId", session_id}, {"prompt", Json::array({std::move(block)})}};
}

Json request_permission_response_json(const PermissionOutcome& outcome) {
  if (outcome.selected_option_id) {
    return Json{{"outcome", {{"outcome", "selected"}, {"optionId", *outcome.selected_option_id}}}};
  }
  return Json{{"outcome", {{"outcome", "cancelled"}}}};
}

Json request_permission_json(const RequestPermissionRequest& request) {
  Json options = Json::array();
  for (const PermissionOption& o : request.options) {
    options.push_back(Json{{"optionId", o.option_id}, {"name", o.name}, {"kind", wire_name(o.kind)}});
  }
  Json out{{"sessionId", request.session_id}, {"toolCall", request.tool_call}, {"options", std::move(options)}};
  if (request.meta) out["_meta"] = *request.meta;
  return out;
}

std::string_view wire_name(StopReason r) {
  switch (r) {
    case StopReason::kEndTurn: return "end_turn";
    case StopReason::kMaxTokens: return "max_tokens";
    case StopReason::kMaxTurnRequests: return "max_turn_requests";
    case StopReason::kRefusal: return "refusal";
    case StopReason::kCancelled: return "cancelled";
  }
  return "end_turn";
}

std::string_view display_name(StopReason r) {
  switch (r) {
    case StopReason::kEndTurn: return "EndTurn";
    case StopReason::kMaxTokens: return "MaxTokens";
    case StopReason::kMaxTurnRequests: return "MaxTurnRequests";
    case StopReason::kRefusal: return "Refusal";
    case StopReason::kCancelled: return "Cancelled";
  }
  return "EndTurn";
}

std::string_view wire_name(PermissionOptionKind k) {
  switch (k) {
    case PermissionOptionKind::kAllowOnce: return "allow_once";
    case PermissionOptionKind::kAllowAlways: return "allow_always";
    case PermissionOptionKind::kRejectOnce: return "reject_once";
    case PermissionOptionKind::kRejectAlways: return "reject_always";
  }
  return "allow_once";
}

std::string_view wire_name(PlanEntryPriority p) {
  switch (p) {
    case PlanEntryPriority::kHigh: return "high";
    case PlanEntryPriority::kMedium: return "medium";
    case PlanEntryPriority::kLow: return "low";
  }
  return "medium";
}

std::string_view wire_name(PlanEntryStatus s) {
  switch (s) {
    case PlanEntryStatus::kPending: return "pending";
    case PlanEntryStatus::kInProgress: return "in_progress";
    case PlanEntryStatus::kCompleted: return "completed";
  }
  return "pending";
}

bool is_reject(PermissionOptionKind k) {
  return k == PermissionOptionKind::kRejectOnce || k == PermissionOptionKind::kRejectAlways;
}

bool is_allow(PermissionOptionKind k) {
  return k == PermissionOptionKind::kAllowOnce || k == PermissionOptionKind::kAllowAlways;
}

}  // namespace qv::acp
