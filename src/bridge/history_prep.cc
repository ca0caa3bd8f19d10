#include "bridge/history_prep.h"

#include "records/history.h"
#include "records/history_thinning.h"

namespace qv::bridge {

std::vector<json::Json> prepare_history_events(const std::vector<json::Json>& events, bool thin) {
  std::vector<json::Json> coalesced = records::coalesce_history_chunks(events);
  if (!thin) return coalesced;
  std::vector<json::Json> out;
  out.reserve(coalesced.size());
  std::uint64_t turn_start = 0;
  for (std::uint64_t i = 0; i < coalesced.size(); ++i) {
    if (records::event_kind(coalesced[i]) == "user_message") turn_start = i;
    out.push_back(records::thin_history_event(turn_start, i, coalesced[i]));
  }
  return out;
}

void collect_object_ids(const std::vector<json::Json>& values, std::set<std::string>& ids) {
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto it = v.find("id");
    if (it != v.end() && it->is_string()) ids.insert(it->get<std::string>());
  }
}

}  // namespace qv::bridge
