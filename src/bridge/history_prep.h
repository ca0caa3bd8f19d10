// A session's stored history made ready for a client, and id collection.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/json.h"
#include "records/history.h"

namespace qv::bridge {

// Chunks coalesced; with `thin`, heavy payloads replaced by references keyed
// by their turn start (the index of the latest "user_message", else 0) and
// their index, both counted in the coalesced list. The input is not changed.
std::vector<json::Json> prepare_history_events(const std::vector<json::Json>& events, bool thin);

// The same page as build_history_page(prepare_history_events(events, thin),
// before, limit), built from only the tail of the history that a page can
// reach: one pass over `events` and copies of at most a page window, so a
// caller may run it under the history's lock.
records::HistoryPage prepare_history_page(const std::vector<json::Json>& events, bool thin,
                                          std::optional<std::int64_t> before, std::uint64_t limit);

// Adds the text "id" of each object in `values` to `ids`.
void collect_object_ids(const std::vector<json::Json>& values, std::set<std::string>& ids);

}  // namespace qv::bridge
