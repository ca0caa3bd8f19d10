// History thinning: heavy tool-call payloads and diff texts replaced by
// references that a client resolves per turn through detail entries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace qv::records {

inline constexpr uint64_t kThinningThresholdBytes = 4096;

// Length of the value's compact JSON text.
uint64_t json_value_byte_len(const json::Json& value);

// "<turn_start>:<index>:<field>", field being "args", "output" or "diff".
std::string detail_id(uint64_t turn_start, uint64_t index, std::string_view field);

struct DetailEntry {
  std::string id;
  json::Json payload;
};

// The payloads thinning takes out of one event: "args"/"output" of a
// "tool_call_update" and "args" of a "tool_call" when longer than 4096 bytes
// (not null), and {"old", "new"} of every "diff".
std::vector<DetailEntry> extract_turn_detail_entries(uint64_t turn_start, uint64_t index, const json::Json& event);

// A copy of the event with those payloads replaced by references; a diff
// loses "old"/"new" and gains old_bytes, new_bytes, old_lines, new_lines, detail.
json::Json thin_history_event(uint64_t turn_start, uint64_t index, const json::Json& event);

// Thins, in place, coalesced events that begin at position `first`, keyed
// by the turn each belongs to: the one open at `first` began at `turn_start`.
void thin_history_window(std::vector<json::Json>& events, uint64_t first, uint64_t turn_start);

// The entries of the turn opened at `turn_start`, up to the next
// "user_message"; `events` are the coalesced history from position `first` on.
std::vector<DetailEntry> collect_turn_details(std::span<const json::Json> events, uint64_t turn_start,
                                              uint64_t first = 0);

// Line feeds in the text, plus one when it is not empty and does not end in one.
uint64_t count_lines(std::string_view text);

}  // namespace qv::records
