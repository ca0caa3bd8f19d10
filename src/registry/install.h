// Installing one agent of the catalog by its distribution kind and recording
// it in installed-agents.json. Blocking: the agent routes run it on a thread
// of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "download/cancel.h"
#include "json/json.h"
#include "registry/agent_folder.h"
#include "registry/installed_store.h"
#include "registry/supported_agents.h"

namespace qv::registry {

// The install worker: install_agent_from_catalog, and on failure the ERROR
// event "agent install failed" (fields agent_id, error) of quillvane::management.
// `cancel`: the daemon's, requested when it stops.
void report_agent_install_failure(const DataDir& data_dir, std::string agent_id,
                                  std::shared_ptr<const download::Cancel> cancel = nullptr);

// Checks the id against the supported ids, finds it in the assembled catalog,
// picks the first qualifying kind (binary for `platform`, npm, uvx, npx),
// installs it and records it, replacing the record of the same registry id in
// its place. Installs of one agent run one at a time. Once `cancel` is
// requested an archive download stops at once ("download failed:
// interrupted") and nothing is installed.
std::expected<void, std::string> install_agent_from_catalog(const DataDir& data_dir, std::string_view agent_id,
                                                            std::string_view platform = platform_key(),
                                                            const download::Cancel* cancel = nullptr);

// A release archive downloaded with curl into a staging folder beside the
// install folder (at most agent_archive_max_bytes), checked and counted
// against agent_unpack_bounds, unpacked with tar (no owners, no setuid,
// setgid or sticky bits), checked again and renamed to
// <data>/agents/<id>/<version>. Writes nothing outside the agent's folder;
// on any failure the staging folder is removed. The download stops once
// `cancel` is requested.
std::expected<InstalledAgent, std::string> install_binary_distribution(const DataDir& data_dir, std::string_view id,
                                                                       std::string_view name, std::string_view version,
                                                                       const json::Json& platform_entry,
                                                                       const download::Cancel* cancel = nullptr);

// The `binary` object's member for `platform`, of any type; null when none.
const json::Json* find_platform_binary(const json::Json& binary, std::string_view platform);

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t now_unix_secs();

}  // namespace qv::registry
