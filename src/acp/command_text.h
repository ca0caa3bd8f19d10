// Reading an agent command as a user writes it: a JSON description of the
// agent, or shell-style words with leading NAME=value assignments. The words
// are split here and never handed to a shell.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::acp {

struct AgentServerCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // in the order given
};

// Errors, as their texts:
//   "Arguments cannot be empty"                 blank text
//   "Failed to parse JSON: {}"                  a "{" text that is no description
//   "Failed to parse command: {}"               words that cannot be split
//   "No command found (only environment variables provided)"
//
// The JSON description: {"command": text, "args": [text...], "env": [{"name",
// "value"}...] or {name: value...}, "type": "stdio" (optional)}. A description
// of type "http" or "sse", or one with a "url" instead of a command, is
// refused: only agents on standard streams are supported.
std::expected<AgentServerCommand, std::string> parse_agent_command(std::string_view text);

// NAME begins with an ASCII letter or "_" and continues with ASCII letters,
// digits or "_".
bool is_env_assignment(std::string_view word);

}  // namespace qv::acp
