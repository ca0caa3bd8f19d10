#include "registry/stale_folders.h"

#include <filesystem>
#include <system_error>

#include "core/log.h"

namespace qv::registry {

namespace fs = std::filesystem;

namespace {

bool is_real_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return fs::is_directory(entry.symlink_status(ec)) && !ec;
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
  std::size_t removed = 0;
  std::error_code ec;
  for (const fs::directory_entry& agent : fs::directory_iterator(data_folder(data_dir) / "agents", ec)) {
    const std::string id = agent.path().filename().string();
    if (!is_real_folder(agent) || !is_plain_path_component(id)) continue;
    std::error_code list_error;
    for (const fs::directory_entry& item : fs::directory_iterator(agent.path(), list_error)) {
      if (!is_stale_folder_name(item.path().filename().string()) || !is_real_folder(item)) continue;
      auto gone = remove_inside_agent_folder(data_dir, id, item.path());
      if (gone && *gone == Removal::removed) {
        ++removed;
        core::log::info("quillvane::management", "removed a folder left by an unfinished install",
                        {{"agent_id", id}, {"path", item.path().string()}});
      } else if (!gone) {
        core::log::warn("quillvane::management", "leftover agent folder not removed",
                        {{"agent_id", id}, {"path", item.path().string()}, {"error", gone.error()}});
      }
    }
  }
  return removed;
}

}  // namespace qv::registry
