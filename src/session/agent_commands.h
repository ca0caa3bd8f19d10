// Which program starts an agent: the installed agents first, then the
// commands named in the environment, then the fallback command.
//
// The command travels as a list of words from here to the spawn and is never
// joined and split again, so an install path holding a space stays one word.
// Only the user-written environment sources are split, once, here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::session {

struct ResolvedAgentCommand {
  // The command as text, for messages: the user's text, or the installed
  // agent's words joined by single spaces.
  std::string command_line;
  // Program first, then its arguments; empty when the text holds no word or
  // cannot be split (the driver then reports "invalid agent command").
  std::vector<std::string> words;
  // Extra environment of an installed agent, in the file's order.
  std::vector<std::pair<std::string, std::string>> env;
};

// QUILLVANE_DM_ACP_AGENTS: "id=command,id=command"; later ids replace earlier ones.
std::unordered_map<std::string, std::string> parse_agent_commands(std::optional<std::string_view> value);
std::unordered_map<std::string, std::string> agent_commands_from_env();

// QUILLVANE_DM_ACP_COMMAND: taken as written (spaces included) unless blank.
std::optional<std::string> parse_fallback_command(std::optional<std::string_view> value);
std::optional<std::string> fallback_command_from_env();

// A user-written command line as words; empty on a quoting error.
ResolvedAgentCommand command_from_text(std::string text);

// installed_agents_file: "installed-agents.json" of the data directory, or
// none when there is no data directory.
std::optional<ResolvedAgentCommand> resolve_agent_command(
    const std::optional<std::filesystem::path>& installed_agents_file,
    const std::unordered_map<std::string, std::string>& agent_commands,
    const std::optional<std::string>& fallback_command, std::string_view agent_id,
    const std::optional<std::string>& launch_mode);

// USERPROFILE, else HOME (set but empty counts), joined with ".quillvane".
std::optional<std::filesystem::path> data_dir_from_env();

}  // namespace qv::session
