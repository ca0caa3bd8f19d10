#include "registry/package_runners.h"

#include <system_error>

#include "core/utf8.h"
#include "registry/entry_checks.h"
#include "registry/entry_members.h"
#include "registry/error_text.h"
#include "registry/install.h"
#include "registry/tool_discovery.h"

namespace qv::registry {

namespace fs = std::filesystem;

namespace {

InstalledAgent runner_record(std::string_view id, std::string_view name, std::string_view version) {
  InstalledAgent agent;
  agent.id = std::string(id);
  agent.registry_id = std::string(id);
  agent.name = std::string(name);
  agent.version = std::string(version);
  agent.installed_at = now_unix_secs();
  return agent;
}

}  // namespace

std::expected<InstalledAgent, std::string> install_npm_distribution(const DataDir&, std::string_view id,
                                                                    std::string_view name, std::string_view version,
                                                                    const json::Json& member) {
  std::vector<std::string> packages;
  if (auto list = member.find("packages"); list != member.end() && list->is_array()) {
    packages = string_items(member, "packages");
    if (packages.empty()) return std::unexpected(std::string("npm distribution `packages` is empty"));
  } else if (const std::string* package = string_member(member, "package")) {
    packages.push_back(*package);
  } else {
    return std::unexpected(std::string("npm distribution has no `package`/`packages`"));
  }
  const std::string* bin = string_member(member, "bin");
  if (!bin) return std::unexpected(std::string("npm distribution has no `bin`"));
  for (const std::string& package : packages) {
    if (auto checked = check_package_spec(package); !checked) return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = check_bin_name(*bin); !checked) return std::unexpected(std::move(checked.error()));
  std::vector<std::string> args = string_items(member, "args");

  auto npx = find_npx();
  if (!npx) return std::unexpected(std::move(npx.error()));
  const std::string npm = (fs::path(*npx).parent_path() / kNpmProgram).string();

  std::vector<std::string> install{npm, "install", "-g"};
  install.insert(install.end(), packages.begin(), packages.end());
  auto installed = run_inherited(install);
  if (!installed) return std::unexpected("failed to run npm: " + spawn_error_text(installed.error()));
  if (!installed->success()) return std::unexpected(status_failure("npm install -g failed", *installed));

  auto prefix = run_command_capture(npm, {"prefix", "-g"});
  if (!prefix) return std::unexpected("npm prefix -g failed: " + prefix.error());
  // npm puts a global package's commands in <prefix>/bin on this platform.
  const fs::path cmd = fs::path(std::string(core::trim_unicode_whitespace(*prefix))) / "bin" / *bin;

  InstalledAgent agent = runner_record(id, name, version);
  agent.cmd_abs = cmd.string();
  agent.install_dir = cmd.parent_path().string();
  agent.args = std::move(args);
  return agent;
}

std::expected<InstalledAgent, std::string> install_npx_distribution(const DataDir& data_dir, std::string_view id,
                                                                    std::string_view name, std::string_view version,
                                                                    const json::Json& member) {
  const std::string* package = string_member(member, "package");
  if (!package) return std::unexpected(std::string("npx distribution has no package"));
  const std::string* bin = string_member(member, "bin");
  for (auto check : {check_package_spec(*package), bin ? check_bin_name(*bin) : std::expected<void, std::string>{},
                     check_version_folder(version)}) {
    if (!check) return std::unexpected(std::move(check.error()));
  }
  auto npx = find_npx();
  if (!npx) return std::unexpected(std::move(npx.error()));

  // npx fetches the package at each start; the agent's version folder only
  // marks the install and stays empty.
  const fs::path install = agent_folder(data_dir, id) / fs::path(std::string(version));
  if (auto removed = remove_inside_agent_folder(data_dir, id, install); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  std::error_code ec;
  fs::create_directories(install, ec);
  if (ec) return std::unexpected(system_error_text(ec));

  InstalledAgent agent = runner_record(id, name, version);
  agent.cmd_abs = *npx;
  agent.install_dir = install.string();
  agent.args.push_back("-y");
  if (bin) {
    agent.args.insert(agent.args.end(), {"-p", *package, *bin});
  } else {
    agent.args.push_back(*package);
  }
  for (std::string& arg : string_items(member, "args")) agent.args.push_back(std::move(arg));
  return agent;
}

std::expected<InstalledAgent, std::string> install_uvx_distribution(const DataDir&, std::string_view id,
                                                                    std::string_view name, std::string_view version,
                                                                    const json::Json& member) {
  const std::string* package = string_member(member, "package");
  if (!package) return std::unexpected(std::string("uvx distribution has no `package`"));
  if (auto checked = check_package_spec(*package); !checked) return std::unexpected(std::move(checked.error()));
  auto uvx = find_uvx();
  if (!uvx) return std::unexpected(std::move(uvx.error()));

  InstalledAgent agent = runner_record(id, name, version);
  agent.cmd_abs = *uvx;
  agent.args.push_back(*package);
  for (std::string& arg : string_items(member, "args")) agent.args.push_back(std::move(arg));
  return agent;
}

}  // namespace qv::registry
