#include "records/history.h"

#include <algorithm>
#include <string>

#include "json/writer.h"

namespace qv::records {

using json::Json;

namespace {

// A chunk member read as text: missing or not a string reads as "".
const std::string& text_member(const Json& event, const char* key) {
  static const std::string kEmpty;
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return kEmpty;
  return it->get_ref<const std::string&>();
}

Json make_chunk(const std::string& session_id, const std::string& kind, const std::string& data) {
  Json chunk = Json::object();
  chunk["t"] = "chunk";
  chunk["session_id"] = session_id;
  chunk["kind"] = kind;
  chunk["data"] = data;
  return chunk;
}

uint64_t compact_len(const Json& value, std::string& scratch) {
  scratch.clear();
  json::append(scratch, value);
  return scratch.size();
}

}  // namespace

std::string_view event_kind(const Json& event) {
  if (!event.is_object()) return {};
  auto it = event.find("t");
  if (it == event.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::vector<Json> coalesce_history_chunks(const std::vector<Json>& events) {
  std::vector<Json> out;
  out.reserve(events.size());
  for (const Json& event : events) {
    if (event_kind(event) != "chunk") {
      out.push_back(event);
      continue;
    }
    const std::string& session_id = text_member(event, "session_id");
    const std::string& kind = text_member(event, "kind");
    const std::string& data = text_member(event, "data");
    if (!out.empty() && event_kind(out.back()) == "chunk") {
      Json& last = out.back();
      std::string& last_data = last["data"].get_ref<std::string&>();
      if (text_member(last, "kind") == kind && text_member(last, "session_id") == session_id &&
          last_data.size() + data.size() <= kChunkMergeMaxBytes) {
        last_data += data;
        continue;
      }
    }
    out.push_back(make_chunk(session_id, kind, data));
  }
  return out;
}

HistoryPage build_history_page(const std::vector<Json>& events, std::optional<int64_t> before, uint64_t limit) {
  const uint64_t total = events.size();
  const uint64_t turns = std::clamp<uint64_t>(limit, 1, kHistoryPageMaxTurns);
  uint64_t end = total;
  if (before) end = *before < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(*before), total);

  // Only the last 1200 positions can open the page, so the turn walk stays in
  // that window: the earliest "user_message" found there stands in for any
  // candidate further back.
  const uint64_t window = end > kHistoryPageMaxEvents ? end - kHistoryPageMaxEvents : 0;
  uint64_t start = window;
  uint64_t counted = 0;
  for (uint64_t i = end; i > window; --i) {
    if (event_kind(events[i - 1]) == "user_message") {
      start = i - 1;
      if (++counted == turns) break;
    }
  }

  // Byte cap, newest first, as one compact JSON array.
  if (end > start) {
    std::string scratch;
    scratch.reserve(128);
    uint64_t bytes = 2;
    for (uint64_t i = end; i > start; --i) {
      bytes += compact_len(events[i - 1], scratch) + (i == end ? 0 : 1);
      if (bytes > kHistoryPageMaxBytes && i != end) {
        start = i;
        break;
      }
    }
  }

  HistoryPage page;
  page.history.assign(events.begin() + static_cast<ptrdiff_t>(start), events.begin() + static_cast<ptrdiff_t>(end));
  page.history_start = start;
  page.history_total = total;
  page.has_more_history = start > 0;
  return page;
}

std::expected<TurnSlice, TurnSliceError> slice_turn_history(const std::vector<Json>& events, uint64_t event_index) {
  const uint64_t total = events.size();
  if (event_index >= total) return std::unexpected(TurnSliceError::OutOfRange);
  uint64_t start = 0;
  for (uint64_t i = event_index + 1; i > 0; --i) {
    if (event_kind(events[i - 1]) == "user_message") {
      start = i - 1;
      break;
    }
  }
  uint64_t end = event_index;
  while (end < total && event_kind(events[end]) != "turn_done") ++end;
  if (end == total) return std::unexpected(TurnSliceError::NotComplete);

  TurnSlice slice;
  slice.history.assign(events.begin() + static_cast<ptrdiff_t>(start),
                       events.begin() + static_cast<ptrdiff_t>(end) + 1);
  slice.history_start = start;
  slice.history_total = total;
  slice.event_index = event_index;
  slice.has_more_history = start > 0;
  return slice;
}

}  // namespace qv::records
