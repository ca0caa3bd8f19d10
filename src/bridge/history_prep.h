// A session's stored history made ready for a client, and id collection.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "json/json.h"

namespace qv::bridge {

// Chunks coalesced; with `thin`, heavy payloads replaced by references keyed
// by their turn start (the index of the latest "user_message", else 0) and
// their index, both counted in the coalesced list. The input is not changed.
std::vector<json::Json> prepare_history_events(const std::vector<json::Json>& events, bool thin);

// Adds the text "id" of each object in `values` to `ids`.
void collect_object_ids(const std::vector<json::Json>& values, std::set<std::string>& ids);

}  // namespace qv::bridge
