// What a phone is offered to launch in a terminal: the user's shell, the
// agent command-line programs found on the search path (cached per run until
// a rescan), and the recent launches with their use.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/client_connection.h"
#include "protocol/terminal_types.h"
#include "terminal/launch_cache.h"
#include "terminal/terminal_manager.h"

namespace qv::terminal {

using protocol::TerminalLaunchOption;

// The discovery order, which is also the order of programs never used.
inline constexpr std::array<std::string_view, 5> kAgentPrograms = {"opencode", "claude", "codex", "gemini", "aider"};

// The operating system the options run on, as the daemon reports its host.
inline constexpr std::string_view kHostOs = "linux";

// At most one program per name, in the discovery order.
std::vector<DiscoveredCli> discover_agent_clis(std::string_view search_path);

// 0 to 4 for the known programs' ids, 5 for any other.
int discovered_cli_rank(const TerminalLaunchOption& option);

// "recent-" and the hex SipHash-1-3 of the launch key.
std::string recent_launch_option_id(std::string_view launch_key);

// Scans PATH again and replaces the cache.
void rescan_terminal_launchers(LaunchCache& cache);

// The shell first, then used launches (newest first), then programs never
// used; scans PATH when the cache is empty.
std::vector<TerminalLaunchOption> build_terminal_launch_options(LaunchCache& cache,
                                                                const std::optional<std::filesystem::path>& data_dir);

// The handler's replies: {"t":"terminal_launch_options","options"} to the
// client, after a rescan for the second.
void send_terminal_launch_options(TerminalManager& manager, const outbound::ClientConnection& client);
void send_rescanned_terminal_launch_options(TerminalManager& manager, const outbound::ClientConnection& client);

}  // namespace qv::terminal
