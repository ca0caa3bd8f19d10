#include "registry/installed_store.h"

#include <mutex>
#include <system_error>

#include "core/files.h"
#include "core/utf8.h"
#include "json/writer.h"
#include "registry/error_text.h"

namespace qv::registry {

namespace fs = std::filesystem;

namespace {

// The process-wide lock over every load-change-save of the store.
std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

void fill_registry_ids(std::vector<InstalledAgent>& agents) {
  for (InstalledAgent& agent : agents) {
    if (agent.registry_id.empty()) agent.registry_id = agent.id;
  }
}

}  // namespace

fs::path installed_store_path(const DataDir& data_dir) { return data_folder(data_dir) / "installed-agents.json"; }

std::expected<InstalledFile, std::string> read_installed_store(const DataDir& data_dir) {
  auto text = core::read_file(installed_store_path(data_dir));
  if (!text) {
    if (text.error().is_not_found()) return InstalledFile{};
    return std::unexpected(std::string(kInstalledStoreUnreadable));
  }
  if (!core::is_valid_utf8(*text)) return std::unexpected(std::string(kInstalledStoreUnreadable));
  auto file = json::read_text<InstalledFile>(*text);
  if (!file) return std::unexpected(std::string(kInstalledStoreUnreadable));
  return std::move(*file);
}

InstalledFile load_installed_store(const DataDir& data_dir) {
  return read_installed_store(data_dir).value_or(InstalledFile{});
}

std::vector<InstalledAgent> load_installed_agents(const DataDir& data_dir) {
  std::vector<InstalledAgent> agents = load_installed_store(data_dir).agents;
  fill_registry_ids(agents);
  return agents;
}

std::expected<void, std::string> save_installed_store(const DataDir& data_dir, InstalledFile file) {
  fill_registry_ids(file.agents);
  const fs::path path = installed_store_path(data_dir);
  if (!path.has_parent_path()) return std::unexpected(std::string("installed store has no parent directory"));
  if (data_dir) {
    if (auto made = core::create_private_dir(*data_dir); !made) return std::unexpected(system_error_text(made.error().code));
  }
  if (auto written = core::atomic_write(path, json::dump_pretty(json::to_value(file))); !written) {
    return std::unexpected(system_error_text(written.error().code));
  }
  return {};
}

std::expected<void, std::string> update_installed_store(
    const DataDir& data_dir, const std::function<std::expected<bool, std::string>(InstalledFile&)>& change) {
  const std::scoped_lock guard(store_lock());
  auto file = read_installed_store(data_dir);
  if (!file) return std::unexpected(std::move(file.error()));
  auto changed = change(*file);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return {};
  return save_installed_store(data_dir, std::move(*file));
}

std::vector<json::Json> build_installed_agent_infos(const std::vector<InstalledAgent>& agents) {
  std::vector<json::Json> infos;
  infos.reserve(agents.size());
  for (const InstalledAgent& agent : agents) {
    json::Json info = json::Json::object();
    info["id"] = agent.id;
    info["name"] = agent.name;
    info["available"] = true;
    info["version"] = agent.version;
    if (agent.id == "kimi") {
      json::Json mode = json::Json::object();
      mode["id"] = "god";
      mode["name"] = "God mode";
      mode["description"] = "No permissions check";
      info["launch_modes"] = json::Json::array({std::move(mode)});
    }
    infos.push_back(std::move(info));
  }
  return infos;
}

std::vector<json::Json> list_installed_agent_infos(const DataDir& data_dir) {
  return build_installed_agent_infos(load_installed_agents(data_dir));
}

}  // namespace qv::registry
