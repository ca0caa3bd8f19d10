#include "registry/install.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "core/log.h"
#include "registry/catalog.h"
#include "registry/entry_members.h"
#include "registry/install_lock.h"
#include "registry/package_runners.h"

namespace qv::registry {

namespace {

struct AgentSlot {
  std::mutex mutex;
  std::atomic<std::size_t> waiting{0};
};

// One slot per supported agent, made once.
AgentSlot& agent_slot(std::size_t position) {
  static std::unique_ptr<AgentSlot[]> slots(new AgentSlot[supported_agent_ids().size()]);
  return slots[position];
}

}  // namespace

AgentInstallLock::AgentInstallLock(std::size_t supported_position) : position_(supported_position) {
  AgentSlot& slot = agent_slot(position_);
  ++slot.waiting;
  slot.mutex.lock();
  --slot.waiting;
}

AgentInstallLock::~AgentInstallLock() { agent_slot(position_).mutex.unlock(); }

std::size_t install_waiters(std::string_view agent_id) {
  auto position = supported_agent_position(agent_id);
  return position ? agent_slot(*position).waiting.load() : 0;
}

std::int64_t now_unix_secs() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, seconds.count());
}

void report_agent_install_failure(const DataDir& data_dir, std::string agent_id,
                                  std::shared_ptr<const download::Cancel> cancel) {
  auto installed = install_agent_from_catalog(data_dir, agent_id, platform_key(), cancel.get());
  if (!installed) {
    core::log::error("quillvane::management", "agent install failed",
                     {{"agent_id", agent_id}, {"error", installed.error()}});
  }
}

std::expected<void, std::string> install_agent_from_catalog(const DataDir& data_dir, std::string_view agent_id,
                                                            std::string_view platform, const download::Cancel* cancel) {
  auto position = supported_agent_position(agent_id);
  if (!position) return std::unexpected("Unknown agent: " + std::string(agent_id));
  const AgentInstallLock lock(*position);

  auto catalog = load_catalog(data_dir);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  const json::Json* entry = find_catalog_agent_by_id(catalog->agents, agent_id);
  if (!entry) return std::unexpected(std::string("Agent not found in catalog"));
  const std::string* id = string_member(*entry, "id");
  if (!id) return std::unexpected(std::string("registry agent has no id"));
  const std::string* name = string_member(*entry, "name");
  if (!name) return std::unexpected(std::string("registry agent has no name"));
  const std::string* version = string_member(*entry, "version");
  if (!version) return std::unexpected(std::string("registry agent has no version"));
  auto distribution = entry->find("distribution");
  if (distribution == entry->end() || !distribution->is_object()) {
    return std::unexpected(std::string("registry agent has no distribution"));
  }
  // A store that exists but does not read would lose every record when the
  // new one is saved: refuse before any work.
  if (auto store = read_installed_store(data_dir); !store) return std::unexpected(std::move(store.error()));

  auto installed = [&]() -> std::expected<InstalledAgent, std::string> {
    auto member = [&](const char* kind) -> const json::Json* {
      auto found = distribution->find(kind);
      return found != distribution->end() && found->is_object() ? &*found : nullptr;
    };
    auto binary = distribution->find("binary");
    if (const json::Json* entry = binary != distribution->end() ? find_platform_binary(*binary, platform) : nullptr) {
      return install_binary_distribution(data_dir, *id, *name, *version, *entry, cancel);
    }
    if (const json::Json* npm = member("npm")) return install_npm_distribution(data_dir, *id, *name, *version, *npm);
    if (const json::Json* uvx = member("uvx")) return install_uvx_distribution(data_dir, *id, *name, *version, *uvx);
    if (const json::Json* npx = member("npx")) return install_npx_distribution(data_dir, *id, *name, *version, *npx);
    return std::unexpected("No distribution available for platform " + std::string(platform));
  }();
  if (!installed) return std::unexpected(std::move(installed.error()));

  return update_installed_store(data_dir, [&](InstalledFile& file) -> std::expected<bool, std::string> {
    auto same = std::find_if(file.agents.begin(), file.agents.end(),
                             [&](const InstalledAgent& agent) {
                               // A hand-written entry without a registry id is the agent of its id.
                               return (agent.registry_id.empty() ? agent.id : agent.registry_id) == agent_id;
                             });
    if (same != file.agents.end()) {
      *same = std::move(*installed);
    } else {
      file.agents.push_back(std::move(*installed));
    }
    return true;
  });
}

}  // namespace qv::registry
