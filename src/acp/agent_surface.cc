#include "acp/agent_surface.h"

#include <cmath>

namespace qv::acp {

Json mode_to_json(const SessionMode& mode) {
  Json out{{"id", mode.id}, {"name", mode.name}};
  if (mode.description) out["description"] = *mode.description;
  return out;
}

void apply_mode_state(AgentSurface& surface, const SessionModeState& state) {
  surface.available_modes.clear();
  for (const SessionMode& mode : state.available_modes) surface.available_modes.push_back(mode_to_json(mode));
  surface.current_mode_id = state.current_mode_id;
  surface.current_mode.reset();
  for (const SessionMode& mode : state.available_modes) {
    if (mode.id == state.current_mode_id) {
      surface.current_mode = mode.name;
      break;
    }
  }
}

void set_current_mode(AgentSurface& surface, std::string_view mode_id) {
  surface.current_mode_id = std::string(mode_id);
  surface.current_mode.reset();
  for (const Json& mode : surface.available_modes) {
    if (!mode.is_object()) continue;
    auto id = mode.find("id");
    if (id == mode.end() || !id->is_string() || id->get_ref<const std::string&>() != mode_id) continue;
    auto name = mode.find("name");
    if (name != mode.end() && name->is_string()) surface.current_mode = name->get<std::string>();
    return;
  }
}

void set_config_options(AgentSurface& surface, const std::vector<SessionConfigOption>& options) {
  surface.config_options.clear();
  for (const SessionConfigOption& option : options) surface.config_options.push_back(config_option_to_json(option));
}

void set_available_commands(AgentSurface& surface, const std::vector<AvailableCommand>& commands) {
  surface.available_commands.clear();
  for (const AvailableCommand& command : commands) {
    surface.available_commands.push_back(available_command_to_json(command));
  }
}

void set_usage(AgentSurface& surface, const UsageUpdate& usage) { surface.usage = usage_to_json(usage); }

Json config_option_to_json(const SessionConfigOption& option) {
  Json values = Json::array();
  if (const auto* flat = std::get_if<std::vector<ConfigSelectValue>>(&option.options)) {
    for (const ConfigSelectValue& v : *flat) values.push_back(config_value_to_json(v, std::nullopt));
  } else {
    for (const ConfigSelectGroup& group : std::get<std::vector<ConfigSelectGroup>>(option.options)) {
      for (const ConfigSelectValue& v : group.options) values.push_back(config_value_to_json(v, group.name));
    }
  }
  Json out{{"id", option.id},
           {"name", option.name},
           {"type", "select"},
           {"current_value", option.current_value},
           {"options", std::move(values)}};
  if (option.description) out["description"] = *option.description;
  if (option.category) out["category"] = config_category_key(*option.category);
  return out;
}

Json config_value_to_json(const ConfigSelectValue& value, const std::optional<std::string>& group_name) {
  Json out{{"value", value.value}, {"name", value.name}};
  if (value.description) out["description"] = *value.description;
  if (group_name) out["group"] = *group_name;
  return out;
}

Json config_category_key(const ConfigCategory& category) {
  switch (category.kind) {
    case ConfigCategoryKind::kMode: return "mode";
    case ConfigCategoryKind::kModel: return "model";
    case ConfigCategoryKind::kThoughtLevel: return "thought_level";
    case ConfigCategoryKind::kOther: return category.other;
  }
  return category.other;
}

Json available_command_to_json(const AvailableCommand& command) {
  Json out{{"name", command.name}, {"description", command.description}};
  if (command.input_hint) out["input_hint"] = *command.input_hint;
  return out;
}

Json usage_to_json(const UsageUpdate& usage) {
  Json out{{"used", usage.used}, {"size", usage.size}};
  if (usage.cost) {
    out["cost_amount"] = std::isfinite(usage.cost->amount) ? Json(usage.cost->amount) : Json(nullptr);
    out["cost_currency"] = usage.cost->currency;
  }
  return out;
}

std::vector<Json> plan_entries_to_json(const std::vector<PlanEntry>& entries) {
  std::vector<Json> out;
  out.reserve(entries.size());
  for (const PlanEntry& e : entries) {
    out.push_back(Json{{"content", e.content}, {"priority", wire_name(e.priority)}, {"status", wire_name(e.status)}});
  }
  return out;
}

}  // namespace qv::acp
