#include "service/systemd_unit.h"

#include "core/env.h"

namespace qv::service {
namespace {

// `dollar`: whether systemd would expand `$` in this setting (ExecStart= does,
// Environment= does not).
std::string quoted(std::string_view text, bool dollar) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '%': out += "%%"; break;
      case '$': out += dollar ? "$$" : "$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string exec_start_word(std::string_view text) { return quoted(text, true); }

std::vector<std::string> daemon_command(const std::filesystem::path& executable, bool local,
                                        const std::vector<std::string>& daemon_args) {
  std::vector<std::string> command{executable.string(), "run"};
  if (local) command.emplace_back("--local");
  command.insert(command.end(), daemon_args.begin(), daemon_args.end());
  return command;
}

std::string unit_text(const std::vector<std::string>& command, const std::optional<std::string>& path_env) {
  std::string exec_start;
  for (const auto& word : command) {
    if (!exec_start.empty()) exec_start += ' ';
    exec_start += exec_start_word(word);
  }
  std::string text = "[Unit]\nDescription=QuillVane daemon\n\n[Service]\nExecStart=" + exec_start + "\n";
  if (path_env) text += "Environment=" + quoted("PATH=" + *path_env, false) + "\n";
  text += "\n[Install]\nWantedBy=default.target\n";
  return text;
}

std::optional<std::filesystem::path> unit_file_path() {
  std::filesystem::path base;
  if (auto xdg = core::env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else if (auto home = core::env_var("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "systemd" / "user" / kUnitName;
}

}  // namespace qv::service
