#include "acp/agent_command.h"

#include <filesystem>

#include "acp/spawn_command.h"
#include "core/env.h"

namespace qv::acp {

proc::Command build_agent_command(const std::vector<std::string>& words, const std::string& cwd,
                                  const std::vector<std::pair<std::string, std::string>>& env) {
  proc::Command command;
  if (words.empty()) return command;

  // The search uses this process's PATH; the changes below are the child's only.
  SpawnCommand spawn = resolve_spawn_command(words);
  command.argv.push_back(std::move(spawn.program));
  for (std::string& arg : spawn.args) command.argv.push_back(std::move(arg));
  command.cwd = cwd;
  command.in = command.out = command.err = proc::Stdio::pipe;

  proc::Environment child_env = proc::Environment::current();
  // The folder of the program as the caller wrote it, so helpers shipped
  // beside an agent are found before anything else on PATH.
  const std::string dir = std::filesystem::path(words.front()).parent_path().string();
  if (!dir.empty()) {
    std::optional<std::string> path = core::env_var("PATH");
    child_env.set("PATH", path && !path->empty() ? dir + ":" + *path : dir);
  }
  for (const auto& [name, value] : env) {
    if (name == "PATH") continue;
    child_env.set(name, value);
  }
  command.env = std::move(child_env);
  return command;
}

}  // namespace qv::acp
