// What an agent announced for one session (modes, configuration options,
// slash commands, usage), kept in the system's own JSON shapes, and the pure
// conversions from the protocol's records into those shapes.
//
// The record has no lock of its own: a live session guards it with one
// awaitable lock, and every operation here expects the caller to hold it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/protocol.h"

namespace qv::acp {

struct AgentSurface {
  std::vector<Json> available_modes;     // mode objects, in the agent's order
  std::vector<Json> config_options;      // option objects
  std::vector<Json> available_commands;  // command objects
  std::optional<std::string> current_mode_id;
  std::optional<std::string> current_mode;  // display name of the current mode
  std::optional<Json> usage;                // usage object
};

// {"id", "name"[, "description"]}
Json mode_to_json(const SessionMode& mode);

// Replaces the modes and the current mode with what the state says.
void apply_mode_state(AgentSurface& surface, const SessionModeState& state);
// Records a new current mode id, whether or not a mode has that id.
void set_current_mode(AgentSurface& surface, std::string_view mode_id);
void set_config_options(AgentSurface& surface, const std::vector<SessionConfigOption>& options);
void set_available_commands(AgentSurface& surface, const std::vector<AvailableCommand>& commands);
void set_usage(AgentSurface& surface, const UsageUpdate& usage);

Json config_option_to_json(const SessionConfigOption& option);
Json config_value_to_json(const ConfigSelectValue& value, const std::optional<std::string>& group_name);
Json config_category_key(const ConfigCategory& category);
Json available_command_to_json(const AvailableCommand& command);
Json usage_to_json(const UsageUpdate& usage);
std::vector<Json> plan_entries_to_json(const std::vector<PlanEntry>& entries);

}  // namespace qv::acp
