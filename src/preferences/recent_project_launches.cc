#include "preferences/recent_project_launches.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "preferences/document_levels.h"
#include "preferences/preferences_file.h"
#include "records/orderings.h"

namespace qv::preferences {

namespace {

bool is_launch_entry(const json::Json& entry) {
  for (const char* key : {"id", "cwd", "agent_id", "agent_name"}) {
    const json::Json* member = find_member(entry, key);
    if (!member || !member->is_string()) return false;
  }
  return true;
}

}  // namespace

protocol::to_client::RecentProjectLaunches read_recent_project_launches(
    const std::optional<std::filesystem::path>& data_dir) {
  protocol::to_client::RecentProjectLaunches result;
  if (!data_dir) return result;
  json::Json document = read_preferences(data_dir);
  auto launches = document.find("recent_project_launches");  // end() when not an object
  if (launches == document.end() || !launches->is_array()) return result;

  std::vector<std::pair<std::int64_t, json::Json>> kept;
  for (json::Json& entry : *launches) {
    if (is_launch_entry(entry)) kept.emplace_back(records::updated_at_key(entry), std::move(entry));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (kept.size() > kRecentProjectLaunchesMax) kept.resize(kRecentProjectLaunchesMax);
  result.list.reserve(kept.size());
  for (auto& [key, entry] : kept) result.list.push_back(std::move(entry));
  return result;
}

}  // namespace qv::preferences
