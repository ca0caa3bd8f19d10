// The launch preferences remembered for an agent: those recorded with the
// agent's latest launch in a project folder, else the agent's global ones.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "json/json.h"

namespace qv::preferences {

// With a cwd: the `launch_prefs` of the first `recent_project_launches` entry
// of that agent (exact id) whose `cwd` has the same normalize_cwd key ({} when
// that entry has none; the global value is not consulted then). Without a
// match: launch_prefs.global.<agent_id>. Values are copied as stored, of any
// JSON kind; {} when nothing is found.
json::Json lookup_launch_prefs(const std::optional<std::filesystem::path>& data_dir, std::string_view agent_id,
                               std::optional<std::string_view> cwd);

}  // namespace qv::preferences
