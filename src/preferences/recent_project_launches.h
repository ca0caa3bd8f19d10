// The recent project launches, as the phone's project picker shows them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "protocol/daemon_message.h"

namespace qv::preferences {

inline constexpr std::size_t kRecentProjectLaunchesMax = 20;

// The entries of recent_project_launches that are objects with text `id`,
// `cwd`, `agent_id` and `agent_name`, copied whole, newest first by
// `updated_at` (a signed 64-bit integer, anything else counts as 0; equal
// keys keep their file order), at most 20. Empty without a data directory
// or a readable document.
protocol::to_client::RecentProjectLaunches read_recent_project_launches(
    const std::optional<std::filesystem::path>& data_dir);

}  // namespace qv::preferences
