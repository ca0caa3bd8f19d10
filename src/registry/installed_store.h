// installed-agents.json: which agents the installer has put on this machine
// and how each is started. Nothing is kept in memory; every call reads or
// writes the file anew, and the file is only ever replaced whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "json/codec.h"
#include "json/json.h"
#include "registry/agent_folder.h"

namespace qv::registry {

struct InstalledAgent {
  std::string id;
  std::string registry_id;  // empty reads as `id` (see load_installed_agents)
  std::string name;
  std::string version;
  std::string install_dir;  // empty when the agent has no folder of its own
  std::string cmd_abs;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::int64_t installed_at = 0;  // Unix seconds

  bool operator==(const InstalledAgent&) const = default;
};

struct InstalledFile {
  std::vector<InstalledAgent> agents;
};

inline constexpr const char* kInstalledStoreUnreadable = "installed store unreadable";

// installed-agents.json in the data directory.
std::filesystem::path installed_store_path(const DataDir& data_dir);

// The file as stored: a missing file is an empty store; one that exists but
// cannot be read, is not UTF-8 or does not decode (one bad entry is enough)
// fails with kInstalledStoreUnreadable. Writers use this: saving over such a
// file would drop every record in it.
std::expected<InstalledFile, std::string> read_installed_store(const DataDir& data_dir);

// The same, with every failure read as an empty store and nothing logged.
InstalledFile load_installed_store(const DataDir& data_dir);

// load_installed_store with an empty `registry_id` replaced by the `id`.
std::vector<InstalledAgent> load_installed_agents(const DataDir& data_dir);

// Replaces the file (registry ids filled in, pretty-printed, 0600, through a
// temporary of its own, synced, renamed). Callers hold the store lock, which
// update_installed_store takes for them.
std::expected<void, std::string> save_installed_store(const DataDir& data_dir, InstalledFile file);

// One load-change-save under the process-wide store lock, so concurrent
// writers never lose each other's records. `change` edits the stored form and
// returns whether to save (an error text ends the update unsaved). Fails
// without calling `change` when the store exists but does not read.
std::expected<void, std::string> update_installed_store(
    const DataDir& data_dir, const std::function<std::expected<bool, std::string>(InstalledFile&)>& change);

// The agent info objects {"id", "name", "available": true, "version"[,
// "launch_modes"]} of the agents, in their order.
std::vector<json::Json> build_installed_agent_infos(const std::vector<InstalledAgent>& agents);
std::vector<json::Json> list_installed_agent_infos(const DataDir& data_dir);

}  // namespace qv::registry

template <>
struct qv::json::Record<qv::registry::InstalledAgent> {
  using T = qv::registry::InstalledAgent;
  static constexpr std::string_view name = "InstalledAgent";
  static constexpr auto fields = std::tuple{
      req("id", &T::id),         dflt("registry_id", &T::registry_id), req("name", &T::name),
      dflt("version", &T::version), dflt("install_dir", &T::install_dir), dflt("cmd_abs", &T::cmd_abs),
      dflt("args", &T::args),    dflt("env", &T::env),                  dflt("installed_at", &T::installed_at)};
};

template <>
struct qv::json::Record<qv::registry::InstalledFile> {
  using T = qv::registry::InstalledFile;
  static constexpr std::string_view name = "InstalledFile";
  static constexpr auto fields = std::tuple{dflt("agents", &T::agents)};
};
