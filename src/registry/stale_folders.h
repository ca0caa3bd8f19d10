// Folders a crash leaves behind in an agent's folder: a staging folder
// (".tmp-" and a millisecond count) whose download or unpacking never
// finished, and a version set aside (".old-" and a count) while its
// replacement was put in place.
#pragma once

#include <cstddef>
#include <string_view>

#include "registry/agent_folder.h"

namespace qv::registry {

// ".tmp-" or ".old-" followed by one or more ASCII digits, nothing else.
bool is_stale_folder_name(std::string_view name);

// At start-up, before any install runs: removes every folder of that name
// directly inside a real folder <data>/agents/<id>, through
// remove_inside_agent_folder. Where a record of installed-agents.json names
// a version folder of that agent that is missing, the newest ".old-" copy is
// renamed back to it instead (a reinstall of the same version stopped
// between its two renames, and that copy is all there is of it); while the
// records cannot be read, ".old-" copies are all kept. Nothing else is
// touched: not files or links of that name, not other names, not agent
// folders that are links. A removal that fails is logged and skipped.
// Returns how many were removed.
std::size_t sweep_stale_agent_folders(const DataDir& data_dir);

}  // namespace qv::registry
