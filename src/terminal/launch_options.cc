#include "terminal/launch_options.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "acp/spawn_command.h"
#include "core/env.h"
#include "outbound/daemon_message.h"
#include "terminal/recent_launches.h"
#include "terminal/siphash.h"
#include "terminal/terminal_messages.h"

namespace qv::terminal {
namespace {

using protocol::TerminalSource;

std::vector<DiscoveredCli> scan_path() { return discover_agent_clis(core::env_var("PATH").value_or("")); }

TerminalLaunchOption base_option(std::string id, std::string label, std::optional<std::string> command,
                                 TerminalSource source) {
  TerminalLaunchOption option;
  option.id = std::move(id);
  option.label = std::move(label);
  option.command = std::move(command);
  option.source = source;
  option.platform = {std::string(kHostOs)};
  option.available = true;
  return option;
}

// The command's file name read as a path: its last component, trailing
// separators and "." ignored; the whole command when there is none (or "..").
std::string command_file_name(const std::string& command) {
  std::string_view rest = command;
  while (true) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      rest = rest.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "." || last == "..") return command;
    return std::string(last);
  }
}

TerminalLaunchOption recent_option(const RecentLaunch& launch, const std::string& key) {
  std::string label;
  if (launch.label) {
    label = *launch.label;
  } else if (!launch.command) {
    label = "Shell";
  } else {
    label = command_file_name(*launch.command);
    for (const auto& arg : launch.args) label += " " + arg;
  }
  auto option = base_option(recent_launch_option_id(key), std::move(label), launch.command,
                            launch.command ? TerminalSource::Recent : TerminalSource::Shell);
  option.args = launch.args;
  option.available = !launch.command || (launch.command->starts_with('/') && acp::is_executable_file(*launch.command));
  option.last_used_at = launch.last_used_at;
  option.use_count = launch.use_count;
  return option;
}

int sort_group(const TerminalLaunchOption& o) {
  if (o.source == TerminalSource::Shell) return 0;
  return o.last_used_at ? 1 : 2;
}

bool option_before(const TerminalLaunchOption& a, const TerminalLaunchOption& b) {
  const int ga = sort_group(a);
  const int gb = sort_group(b);
  if (ga != gb) return ga < gb;
  if (ga == 1) {
    if (*a.last_used_at != *b.last_used_at) return *a.last_used_at > *b.last_used_at;
    if (a.use_count.has_value() != b.use_count.has_value()) return a.use_count.has_value();
    if (a.use_count && *a.use_count != *b.use_count) return *a.use_count > *b.use_count;
  } else if (ga == 2) {
    const int ra = discovered_cli_rank(a);
    const int rb = discovered_cli_rank(b);
    if (ra != rb) return ra < rb;
  }
  return a.label < b.label;  // by bytes
}

}  // namespace

std::vector<DiscoveredCli> discover_agent_clis(std::string_view search_path) {
  std::vector<DiscoveredCli> out;
  for (std::string_view name : kAgentPrograms) {
    if (auto path = acp::search_path_dirs(name, search_path)) out.push_back({std::string(name), std::move(*path)});
  }
  return out;
}

int discovered_cli_rank(const TerminalLaunchOption& option) {
  auto it = std::find(kAgentPrograms.begin(), kAgentPrograms.end(), option.id);
  return static_cast<int>(it - kAgentPrograms.begin());
}

std::string recent_launch_option_id(std::string_view launch_key) {
  std::string bytes(launch_key);
  bytes.push_back('\xff');  // the terminator of a hashed text
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(siphash13(bytes)));
  return std::string("recent-") + hex;
}

void rescan_terminal_launchers(LaunchCache& cache) {
  auto programs = scan_path();
  std::lock_guard lock(cache.mutex);
  cache.programs = std::move(programs);
}

std::vector<TerminalLaunchOption> build_terminal_launch_options(LaunchCache& cache,
                                                                const std::optional<std::filesystem::path>& data_dir) {
  std::vector<DiscoveredCli> programs;
  {
    std::lock_guard lock(cache.mutex);
    if (!cache.programs) cache.programs = scan_path();
    programs = *cache.programs;
  }
  std::vector<TerminalLaunchOption> options;
  options.push_back(base_option("shell", "Shell", std::nullopt, TerminalSource::Shell));
  for (auto& program : programs) {
    options.push_back(base_option(program.name, program.name, program.path, TerminalSource::Discovered));
  }
  for (const auto& launch : read_recent_terminal_launches(data_dir)) {
    const std::string key = launch_dedup_key(launch.command, launch.args);
    auto match = std::find_if(options.begin(), options.end(), [&](const TerminalLaunchOption& o) {
      return launch_dedup_key(o.command, o.args) == key;
    });
    if (match == options.end()) {
      options.push_back(recent_option(launch, key));
      continue;
    }
    match->last_used_at = launch.last_used_at;
    match->use_count = launch.use_count;
    if (match->source != TerminalSource::Shell) match->source = TerminalSource::Recent;
  }
  std::stable_sort(options.begin(), options.end(), option_before);
  return options;
}

void send_terminal_launch_options(TerminalManager& manager, const outbound::ClientConnection& client) {
  outbound::send_daemon_message(*manager.sink, client,
                                terminal_launch_options_json(build_terminal_launch_options(manager.launch_cache,
                                                                                           manager.data_dir)));
}

void send_rescanned_terminal_launch_options(TerminalManager& manager, const outbound::ClientConnection& client) {
  rescan_terminal_launchers(manager.launch_cache);
  send_terminal_launch_options(manager, client);
}

}  // namespace qv::terminal
