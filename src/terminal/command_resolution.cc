#include "terminal/command_resolution.h"

#include <sys/stat.h>

#include <cerrno>

#include "acp/spawn_command.h"
#include "core/env.h"
#include "platform/pty.h"
#include "proc/command_line.h"

namespace qv::terminal {
namespace {

constexpr std::string_view kEmptyCommand = "empty command";

std::string default_shell() {
  if (auto shell = core::env_var("SHELL"); shell && !shell->empty() && acp::is_executable_file(*shell)) return *shell;
  return "/bin/sh";
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> validate_terminal_cwd(std::string_view cwd) {
  if (cwd.empty()) return std::unexpected(std::string("cwd is required"));
  std::string path(cwd);
  if (cwd.front() == '~') {
    auto home = core::env_raw("USERPROFILE");
    if (!home) home = core::env_raw("HOME");
    if (!home) return std::unexpected(std::string("home directory is not set"));
    path = *home + std::string(cwd.substr(1));
  }
  if (path.empty()) return std::unexpected(std::string("cwd is required"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(path + " is not accessible: " + platform::os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(path + " is not a directory");
  return path;
}

std::string program_base_name(std::string_view program) {
  const auto slash = program.rfind('/');
  std::string_view base = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return std::string(base.empty() ? program : base);
}

std::expected<ResolvedTerminalCommand, std::string> resolve_terminal_command(const std::optional<std::string>& command,
                                                                             const std::vector<std::string>& args) {
  if (!command) {
    ResolvedTerminalCommand shell;
    shell.program = default_shell();
    shell.title = shell.program.substr(shell.program.rfind('/') + 1);
    if (shell.title.empty()) shell.title = "shell";
    return shell;
  }
  std::vector<std::string> words;
  if (!args.empty()) {
    words.push_back(*command);
    words.insert(words.end(), args.begin(), args.end());
  } else {
    auto split = proc::split_command_line(*command);
    if (!split) return std::unexpected(split.error().message());
    words = std::move(*split);
  }
  if (words.empty() || words.front().empty()) return std::unexpected(std::string(kEmptyCommand));
  ResolvedTerminalCommand out;
  out.program = std::move(words.front());
  out.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  const std::string base = program_base_name(out.program);
  out.title = out.args.empty() ? base : base + " " + join_words(out.args);
  return out;
}

bool is_command_not_found_text(std::string_view text) {
  return text.find("No such file") != std::string_view::npos ||
         text.find("cannot find the file") != std::string_view::npos ||
         text.find("os error 2)") != std::string_view::npos;
}

}  // namespace qv::terminal
