// Agents that ship through a package runner: npm (installed once into npm's
// global folder), npx and uvx (fetched and run by the runner at each start).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"
#include "registry/agent_folder.h"
#include "registry/installed_store.h"

namespace qv::registry {

std::expected<InstalledAgent, std::string> install_npm_distribution(const DataDir& data_dir, std::string_view id,
                                                                    std::string_view name, std::string_view version,
                                                                    const json::Json& member);
std::expected<InstalledAgent, std::string> install_npx_distribution(const DataDir& data_dir, std::string_view id,
                                                                    std::string_view name, std::string_view version,
                                                                    const json::Json& member);
std::expected<InstalledAgent, std::string> install_uvx_distribution(const DataDir& data_dir, std::string_view id,
                                                                    std::string_view name, std::string_view version,
                                                                    const json::Json& member);

}  // namespace qv::registry
