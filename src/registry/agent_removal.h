// Removing an installed agent's files and record, for the agent routes. The
// caller checks first that no live session runs the agent.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "registry/agent_folder.h"

namespace qv::registry {

// Takes the first store entry whose `id` equals `agent_id`, deletes its
// `install_dir` through remove_inside_agent_folder (a folder outside the
// agent's own, such as npm's shared one, is left where it is; one already
// gone counts as removed), then drops every entry of that id and saves, all
// under the store lock. Failures: "Agent {} is not installed", "Failed to
// remove agent files: {}", kInstalledStoreUnreadable or the save's text; the
// store is then not written.
std::expected<void, std::string> uninstall_agent(const DataDir& data_dir, std::string_view agent_id);

}  // namespace qv::registry
