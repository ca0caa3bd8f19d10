#include "terminal/recent_launches.h"

#include <algorithm>

#include "core/utf8.h"
#include "json/codec.h"
#include "preferences/preferences_file.h"
#include "protocol/terminal_types_json.h"

namespace qv::terminal {

std::string launch_dedup_key(const std::optional<std::string>& command, const std::vector<std::string>& args) {
  std::string key = command ? std::string(core::trim_unicode_whitespace(*command)) : std::string();
  key.push_back('\0');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) key.push_back('\0');
    key.append(args[i]);
  }
  return key;
}

std::vector<RecentLaunch> recent_launches_in(const json::Json& document) {
  std::vector<RecentLaunch> out;
  if (!document.is_object()) return out;
  auto it = document.find(std::string(kRecentLaunchesKey));
  if (it == document.end() || !it->is_array()) return out;
  for (const auto& entry : *it) {
    // The record reader would default a missing use_count; a launch without
    // one is not a launch this store wrote.
    if (!entry.is_object() || !entry.contains("use_count")) continue;
    if (auto launch = json::from_value<RecentLaunch>(entry)) out.push_back(std::move(*launch));
  }
  return out;
}

std::vector<RecentLaunch> read_recent_terminal_launches(const std::optional<std::filesystem::path>& data_dir) {
  return recent_launches_in(preferences::read_preferences(data_dir));
}

void record_recent_terminal_launch(const std::optional<std::filesystem::path>& data_dir,
                                   const std::optional<std::string>& command, const std::vector<std::string>& args,
                                   const std::optional<std::string>& label, std::int64_t now_ms) {
  const std::string key = launch_dedup_key(command, args);
  preferences::update_preferences(data_dir, [&](json::Json& document) {
    std::vector<RecentLaunch> list = recent_launches_in(document);
    auto same = [&](const RecentLaunch& r) { return launch_dedup_key(r.command, r.args) == key; };
    auto previous = std::find_if(list.begin(), list.end(), same);
    const std::uint64_t use_count = previous == list.end() ? 1 : previous->use_count + 1;
    std::erase_if(list, same);
    list.insert(list.begin(), RecentLaunch{command, args, label, now_ms, use_count});
    std::stable_sort(list.begin(), list.end(),
                     [](const RecentLaunch& a, const RecentLaunch& b) { return a.last_used_at > b.last_used_at; });
    if (list.size() > kMaxRecentLaunches) list.resize(kMaxRecentLaunches);
    json::Json entries = json::Json::array();
    for (const auto& r : list) entries.push_back(protocol::recent_launch_to_json(r));
    document[std::string(kRecentLaunchesKey)] = std::move(entries);
    return true;
  });
}

}  // namespace qv::terminal
