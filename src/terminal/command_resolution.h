// What a terminal start asks for, turned into something that can run: the
// working folder checked (with "~" for the home folder), the command split
// into words or the user's shell chosen, the terminal's title, and the
// program found on the search path.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::terminal {

// The folder (with a leading "~" replaced by the home folder), or one of the
// messages "cwd is required", "home directory is not set",
// "{} is not accessible: {}", "{} is not a directory".
std::expected<std::string, std::string> validate_terminal_cwd(std::string_view cwd);

struct ResolvedTerminalCommand {
  std::string program;
  std::vector<std::string> args;
  std::string title;
};

// With a command: the command taken whole followed by args when args are
// given, else the command split into words with the command-line splitter;
// no words, or an empty program, give "empty command", and a command the
// splitter refuses gives its message. Without a command: the user's shell
// ($SHELL when it names an executable file, else /bin/sh), titled by its
// file name, without arguments.
std::expected<ResolvedTerminalCommand, std::string> resolve_terminal_command(const std::optional<std::string>& command,
                                                                             const std::vector<std::string>& args);

// The text after the last "/", or the whole program when that is empty.
std::string program_base_name(std::string_view program);

// "failed to spawn ... (os error N)" texts of a start whose process could not
// be created name a missing program with "No such file" and "os error 2)".
bool is_command_not_found_text(std::string_view text);

}  // namespace qv::terminal
