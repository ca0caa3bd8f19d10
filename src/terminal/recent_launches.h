// The terminals a user launched before, kept newest first under
// "recent_terminal_launches" in preferences.json (at most 20), so later
// launch lists offer them again with their use counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "protocol/terminal_types.h"

namespace qv::terminal {

using protocol::RecentLaunch;

inline constexpr std::size_t kMaxRecentLaunches = 20;
inline constexpr std::string_view kRecentLaunchesKey = "recent_terminal_launches";

// The identity of a launch: the trimmed command (empty for none), NUL, and
// the args joined with NUL. So no command and a blank one are one launch.
std::string launch_dedup_key(const std::optional<std::string>& command, const std::vector<std::string>& args);

// The entries of the document's "recent_terminal_launches" in file order;
// entries that do not read as a launch (use_count and last_used_at are
// required) are skipped.
std::vector<RecentLaunch> recent_launches_in(const json::Json& document);

// From preferences.json in data_dir; empty when it cannot be read.
std::vector<RecentLaunch> read_recent_terminal_launches(const std::optional<std::filesystem::path>& data_dir);

// Moves the launch to the front with its use count raised, keeping the
// newest 20. Goes through the one preferences writer: a file that exists but
// cannot be read or parsed is left as it is and nothing is recorded.
void record_recent_terminal_launch(const std::optional<std::filesystem::path>& data_dir,
                                   const std::optional<std::string>& command, const std::vector<std::string>& args,
                                   const std::optional<std::string>& label, std::int64_t now_ms);

}  // namespace qv::terminal
