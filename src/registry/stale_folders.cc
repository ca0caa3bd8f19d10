#include "registry/stale_folders.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <utility>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "registry/installed_store.h"

namespace qv::registry {

namespace fs = std::filesystem;

namespace {

constexpr char kLogTarget[] = "quillvane::management";

bool is_real_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return fs::is_directory(entry.symlink_status(ec)) && !ec;
}

// The count of a ".old-" name (its time in milliseconds); none for others.
std::optional<std::uint64_t> set_aside_count(std::string_view name) {
  if (!is_stale_folder_name(name) || !name.starts_with(".old-")) return std::nullopt;
  std::uint64_t count = 0;
  const auto [end, err] = std::from_chars(name.data() + 5, name.data() + name.size(), count);
  if (err != std::errc()) return std::numeric_limits<std::uint64_t>::max();  // too many digits: the newest
  return count;
}

// The install folders the records name directly inside `agent_dir` that are
// gone: a reinstall of the same version that stopped between its two renames
// left that version only in its ".old-" copy.
std::vector<fs::path> missing_install_folders(const std::vector<InstalledAgent>& agents, const fs::path& agent_dir) {
  std::vector<fs::path> missing;
  const fs::path own = agent_dir.lexically_normal();
  for (const InstalledAgent& agent : agents) {
    if (agent.install_dir.empty()) continue;
    const fs::path install = fs::path(agent.install_dir).lexically_normal();
    if (install.parent_path() != own || !is_plain_path_component(install.filename().string())) continue;
    std::error_code ec;
    if (fs::symlink_status(install, ec).type() == fs::file_type::not_found) missing.push_back(install);
  }
  return missing;
}

}  // namespace

bool is_stale_folder_name(std::string_view name) {
  if (!name.starts_with(".tmp-") && !name.starts_with(".old-")) return false;
  name.remove_prefix(5);
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::size_t sweep_stale_agent_folders(const DataDir& data_dir) {
  // Without the records it cannot be told which ".old-" copy is the only
  // one left of an installed version: those are then all kept.
  const std::expected<InstalledFile, std::string> installed = read_installed_store(data_dir);
  std::size_t removed = 0;
  std::error_code ec;
  for (const fs::directory_entry& agent : fs::directory_iterator(data_folder(data_dir) / "agents", ec)) {
    const std::string id = agent.path().filename().string();
    if (!is_real_folder(agent) || !is_plain_path_component(id)) continue;
    std::vector<fs::path> stale;
    std::vector<std::pair<std::uint64_t, fs::path>> set_aside;
    std::error_code list_error;
    for (const fs::directory_entry& item : fs::directory_iterator(agent.path(), list_error)) {
      const std::string name = item.path().filename().string();
      if (!is_stale_folder_name(name) || !is_real_folder(item)) continue;
      if (auto count = set_aside_count(name)) {
        set_aside.emplace_back(*count, item.path());
      } else {
        stale.push_back(item.path());
      }
    }
    if (!installed) {
      if (!set_aside.empty()) {
        core::log::warn(kLogTarget, "agent versions set aside by an unfinished install kept: installed store unreadable",
                        {{"agent_id", id}});
      }
      set_aside.clear();
    }
    // The newest copy goes back first.
    std::sort(set_aside.begin(), set_aside.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    auto next = set_aside.begin();
    for (const fs::path& install : installed ? missing_install_folders(installed->agents, agent.path())
                                             : std::vector<fs::path>{}) {
      if (next == set_aside.end()) break;
      std::error_code rename_error;
      fs::rename(next->second, install, rename_error);
      if (rename_error) {
        core::log::warn(kLogTarget, "agent version set aside not put back",
                        {{"agent_id", id}, {"path", next->second.string()}, {"error", rename_error.message()}});
      } else {
        core::log::info(kLogTarget, "put back an agent version an unfinished install had set aside",
                        {{"agent_id", id}, {"path", install.string()}});
      }
      next = set_aside.erase(next);
    }
    for (const auto& [count, path] : set_aside) stale.push_back(path);
    for (const fs::path& path : stale) {
      auto gone = remove_inside_agent_folder(data_dir, id, path);
      if (gone && *gone == Removal::removed) {
        ++removed;
        core::log::info(kLogTarget, "removed a folder left by an unfinished install",
                        {{"agent_id", id}, {"path", path.string()}});
      } else if (!gone) {
        core::log::warn(kLogTarget, "leftover agent folder not removed",
                        {{"agent_id", id}, {"path", path.string()}, {"error", gone.error()}});
      }
    }
  }
  return removed;
}

}  // namespace qv::registry
