#include "session/agent_commands.h"

#include <fstream>
#include <sstream>

#include "core/env.h"
#include "core/utf8.h"
#include "json/reader.h"
#include "proc/command_line.h"

namespace qv::session {

std::unordered_map<std::string, std::string> parse_agent_commands(std::optional<std::string_view> value) {
  std::unordered_map<std::string, std::string> out;
  if (!value) return out;
  std::string_view rest = *value;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = core::trim_unicode_whitespace(rest.substr(0, comma));
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        std::string_view id = core::trim_unicode_whitespace(piece.substr(0, eq));
        std::string_view command = core::trim_unicode_whitespace(piece.substr(eq + 1));
        if (!id.empty() && !command.empty()) out[std::string(id)] = std::string(command);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::unordered_map<std::string, std::string> agent_commands_from_env() {
  auto value = core::env_var("QUILLVANE_DM_ACP_AGENTS");
  return parse_agent_commands(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

std::optional<std::string> parse_fallback_command(std::optional<std::string_view> value) {
  if (!value || core::is_blank(*value)) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> fallback_command_from_env() {
  auto value = core::env_var("QUILLVANE_DM_ACP_COMMAND");
  return parse_fallback_command(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

ResolvedAgentCommand command_from_text(std::string text) {
  ResolvedAgentCommand out;
  if (auto words = proc::split_command_line(text)) out.words = std::move(*words);
  out.command_line = std::move(text);
  return out;
}

namespace {

std::optional<ResolvedAgentCommand> from_installed(const std::filesystem::path& file, std::string_view agent_id,
                                                   const std::optional<std::string>& launch_mode) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto doc = json::parse(buffer.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  auto agents = doc->find("agents");
  if (agents == doc->end() || !agents->is_array()) return std::nullopt;
  for (const json::Json& agent : *agents) {
    if (!agent.is_object()) continue;
    auto id = agent.find("id");
    if (id == agent.end() || !id->is_string() || id->get_ref<const std::string&>() != agent_id) continue;
    // The first match decides, usable or not.
    auto cmd = agent.find("cmd_abs");
    if (cmd == agent.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) return std::nullopt;
    ResolvedAgentCommand out;
    out.words.push_back(cmd->get<std::string>());
    if (agent_id == "kimi" && launch_mode == "god") out.words.push_back("--yolo");
    if (auto args = agent.find("args"); args != agent.end() && args->is_array()) {
      for (const json::Json& arg : *args) {
        if (arg.is_string()) out.words.push_back(arg.get<std::string>());
      }
    }
    for (size_t i = 0; i < out.words.size(); ++i) {
      if (i) out.command_line.push_back(' ');
      out.command_line += out.words[i];
    }
    if (auto env = agent.find("env"); env != agent.end() && env->is_object()) {
      for (const auto& [name, value] : env->items()) {
        if (value.is_string()) out.env.emplace_back(name, value.get<std::string>());
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ResolvedAgentCommand> resolve_agent_command(
    const std::optional<std::filesystem::path>& installed_agents_file,
    const std::unordered_map<std::string, std::string>& agent_commands,
    const std::optional<std::string>& fallback_command, std::string_view agent_id,
    const std::optional<std::string>& launch_mode) {
  if (installed_agents_file) {
    if (auto installed = from_installed(*installed_agents_file, agent_id, launch_mode)) return installed;
  }
  if (auto it = agent_commands.find(std::string(agent_id)); it != agent_commands.end()) {
    return command_from_text(it->second);
  }
  if (fallback_command) return command_from_text(*fallback_command);
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir_from_env() {
  auto home = core::env_var("USERPROFILE");
  if (!home) home = core::env_var("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".quillvane";
}

}  // namespace qv::session
