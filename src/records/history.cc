#include "records/history.h"

#include <algorithm>
#include <string>
#include <utility>

#include "json/writer.h"

namespace qv::records {

using json::Json;

namespace {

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

const std::string& text_member(const Json& event, const char* key) {
  static const std::string kEmpty;
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return kEmpty;
  return it->get_ref<const std::string&>();
}

std::string_view event_kind(const Json& event) {
  if (!event.is_object()) return {};
  auto it = event.find("t");
  if (it == event.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

namespace {

// Walks the coalesced history without building it: `open(i)` when raw event
// i begins a coalesced event, `join(i)` when its chunk data joins the one
// before. Adjacent chunks join while session, kind and the 16384-byte cap allow.
template <class Open, class Join>
void walk_coalesced(std::span<const Json> events, Open open, Join join) {
  const std::string* last_session = nullptr;  // set while the last event is a chunk
  const std::string* last_kind = nullptr;
  uint64_t last_bytes = 0;
  for (uint64_t i = 0; i < events.size(); ++i) {
    const Json& event = events[i];
    if (event_kind(event) != "chunk") {
      last_session = nullptr;
      open(i);
      continue;
    }
    const std::string& session_id = text_member(event, "session_id");
    const std::string& kind = text_member(event, "kind");
    const uint64_t bytes = text_member(event, "data").size();
    if (last_session && chunk_joins(*last_session, *last_kind, last_bytes, session_id, kind, bytes)) {
      last_bytes += bytes;
      join(i);
      continue;
    }
    last_session = &session_id;
    last_kind = &kind;
    last_bytes = bytes;
    open(i);
  }
}

}  // namespace

std::vector<Json> coalesce_history_chunks(const std::vector<Json>& events) {
  return coalesce_history_span(events);
}

std::vector<Json> coalesce_history_span(std::span<const Json> events) {
  std::vector<Json> out;
  out.reserve(events.size());
  walk_coalesced(
      events,
      [&](uint64_t i) {
        const Json& event = events[i];
        if (event_kind(event) != "chunk") {
          out.push_back(event);
        } else {
          out.push_back(make_chunk(text_member(event, "session_id"), text_member(event, "kind"),
                                   text_member(event, "data")));
        }
      },
      [&](uint64_t i) { out.back()["data"].get_ref<std::string&>() += text_member(events[i], "data"); });
  return out;
}

std::vector<uint64_t> coalesced_starts(std::span<const Json> events) {
  std::vector<uint64_t> starts;
  starts.reserve(events.size());
  walk_coalesced(events, [&](uint64_t i) { starts.push_back(i); }, [](uint64_t) {});
  return starts;
}

bool PageBytes::fits(const Json& event) {
  if (scratch_.capacity() == 0) scratch_.reserve(128);
  bytes_ += compact_len(event, scratch_) + (first_ ? 0 : 1);
  const bool newest = std::exchange(first_, false);
  return newest || bytes_ <= kHistoryPageMaxBytes;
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
  PageBytes bytes;
  for (uint64_t i = end; i > start; --i) {
    if (!bytes.fits(events[i - 1])) {
      start = i;
      break;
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
