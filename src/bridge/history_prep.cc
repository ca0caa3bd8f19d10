#include "bridge/history_prep.h"

#include <algorithm>

#include "records/history.h"
#include "records/history_thinning.h"

namespace qv::bridge {

std::vector<json::Json> prepare_history_events(const std::vector<json::Json>& events, bool thin) {
  std::vector<json::Json> coalesced = records::coalesce_history_chunks(events);
  if (!thin) return coalesced;
  records::thin_history_window(coalesced, 0, 0);
  return coalesced;
}

records::HistoryPage prepare_history_page(const std::vector<json::Json>& events, bool thin,
                                          std::optional<std::int64_t> before, std::uint64_t limit) {
  const std::vector<std::uint64_t> starts = records::coalesced_starts(events);
  const std::uint64_t total = starts.size();
  std::uint64_t end = total;
  if (before) end = *before < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(*before), total);
  // The page opens at the limit-th user message back from its end, never
  // further back than its event cap: found from the starts alone, so only the
  // page's own events are copied. The byte cap can only move it later.
  const std::uint64_t floor = end > records::kHistoryPageMaxEvents ? end - records::kHistoryPageMaxEvents : 0;
  const std::uint64_t turns = std::clamp<std::uint64_t>(limit, 1, records::kHistoryPageMaxTurns);
  std::uint64_t from = floor;
  std::uint64_t counted = 0;
  for (std::uint64_t k = end; k > floor; --k) {
    if (records::event_kind(events[starts[k - 1]]) == "user_message") {
      from = k - 1;
      if (++counted == turns) break;
    }
  }
  const std::uint64_t raw_from = from < total ? starts[from] : events.size();
  const std::uint64_t raw_to = end < total ? starts[end] : events.size();
  std::vector<json::Json> window =
      records::coalesce_history_span(std::span<const json::Json>(events).subspan(raw_from, raw_to - raw_from));
  if (thin) {
    // The turn open at the window's start began at the latest user message before it.
    std::uint64_t turn_start = 0;
    for (std::uint64_t k = from; k > 0; --k) {
      if (records::event_kind(events[starts[k - 1]]) == "user_message") {
        turn_start = k - 1;
        break;
      }
    }
    records::thin_history_window(window, from, turn_start);
  }
  records::HistoryPage page = records::build_history_page(window, static_cast<std::int64_t>(end - from), limit);
  page.history_start += from;
  page.history_total = total;
  page.has_more_history = page.history_start > 0;
  return page;
}

void collect_object_ids(const std::vector<json::Json>& values, std::set<std::string>& ids) {
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto it = v.find("id");
    if (it != v.end() && it->is_string()) ids.insert(it->get<std::string>());
  }
}

}  // namespace qv::bridge
