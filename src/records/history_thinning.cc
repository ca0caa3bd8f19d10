#include "records/history_thinning.h"

#include <algorithm>

#include "json/writer.h"
#include "records/history.h"

namespace qv::records {

using json::Json;

namespace {

Json reference(uint64_t bytes, std::string id) {
  Json ref = Json::object();
  ref["truncated"] = true;
  ref["bytes"] = bytes;
  ref["detail_ref"] = std::move(id);
  return ref;
}

std::string_view text_or_empty(const Json* value) {
  if (value == nullptr || !value->is_string()) return {};
  return value->get_ref<const std::string&>();
}

}  // namespace

uint64_t json_value_byte_len(const Json& value) {
  std::string scratch;
  scratch.reserve(128);
  json::append(scratch, value);
  return scratch.size();
}

std::string detail_id(uint64_t turn_start, uint64_t index, std::string_view field) {
  std::string id = std::to_string(turn_start);
  id += ':';
  id += std::to_string(index);
  id += ':';
  id += field;
  return id;
}

uint64_t count_lines(std::string_view text) {
  uint64_t lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

std::vector<DetailEntry> extract_turn_detail_entries(uint64_t turn_start, uint64_t index, const Json& event) {
  std::vector<DetailEntry> entries;
  const std::string_view kind = event_kind(event);
  auto large_member = [&](const char* field) {
    auto it = event.find(field);
    if (it == event.end() || it->is_null()) return;
    if (json_value_byte_len(*it) > kThinningThresholdBytes) entries.push_back({detail_id(turn_start, index, field), *it});
  };
  if (kind == "tool_call_update") {
    large_member("args");
    large_member("output");
  } else if (kind == "tool_call") {
    large_member("args");
  } else if (kind == "diff") {
    Json payload = Json::object();
    auto old_it = event.find("old");
    auto new_it = event.find("new");
    payload["old"] = old_it != event.end() ? *old_it : Json("");
    payload["new"] = new_it != event.end() ? *new_it : Json("");
    entries.push_back({detail_id(turn_start, index, "diff"), std::move(payload)});
  }
  return entries;
}

Json thin_history_event(uint64_t turn_start, uint64_t index, const Json& event) {
  const std::string_view kind = event_kind(event);
  if (kind == "tool_call_update" || kind == "tool_call") {
    Json copy = event;
    for (DetailEntry& entry : extract_turn_detail_entries(turn_start, index, event)) {
      const std::string field = entry.id.substr(entry.id.rfind(':') + 1);
      copy[field] = reference(json_value_byte_len(entry.payload), std::move(entry.id));
    }
    return copy;
  }
  if (kind == "diff") {
    Json copy = Json::object();
    const Json* old_value = nullptr;
    const Json* new_value = nullptr;
    for (auto it = event.begin(); it != event.end(); ++it) {
      if (it.key() == "old") {
        old_value = &it.value();
      } else if (it.key() == "new") {
        new_value = &it.value();
      } else {
        copy[it.key()] = it.value();
      }
    }
    const std::string_view old_text = text_or_empty(old_value);
    const std::string_view new_text = text_or_empty(new_value);
    copy["old_bytes"] = static_cast<uint64_t>(old_text.size());
    copy["new_bytes"] = static_cast<uint64_t>(new_text.size());
    copy["old_lines"] = count_lines(old_text);
    copy["new_lines"] = count_lines(new_text);
    copy["detail"] = reference(old_text.size() + new_text.size(), detail_id(turn_start, index, "diff"));
    return copy;
  }
  return event;
}

void thin_history_window(std::vector<Json>& events, uint64_t first, uint64_t turn_start) {
  for (uint64_t i = 0; i < events.size(); ++i) {
    if (event_kind(events[i]) == "user_message") turn_start = first + i;
    events[i] = thin_history_event(turn_start, first + i, events[i]);
  }
}

std::vector<DetailEntry> collect_turn_details(std::span<const Json> events, uint64_t turn_start, uint64_t first) {
  std::vector<DetailEntry> entries;
  const uint64_t total = first + events.size();
  if (turn_start >= total || turn_start < first) return entries;
  uint64_t end = turn_start + 1;
  while (end < total && event_kind(events[end - first]) != "user_message") ++end;
  for (uint64_t j = turn_start; j < end; ++j) {
    for (DetailEntry& e : extract_turn_detail_entries(turn_start, j, events[j - first])) entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace qv::records
