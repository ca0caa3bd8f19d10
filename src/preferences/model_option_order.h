// The order in which the user wants the values of an agent's configuration
// options offered: one map of option id to value list for every session
// (model_option_order.global) and one per session
// (model_option_order.sessions.<session id>).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace qv::preferences {

inline constexpr std::size_t kModelOptionOrderMaxValues = 50;

// The scope's stored map, copied as stored (any JSON kind): "global", or
// "session" with a session id; {} for anything else or when nothing is stored.
json::Json read_model_option_order(const std::optional<std::filesystem::path>& data_dir, std::string_view scope,
                                   const std::optional<std::string>& session_id);

// Stores `values` (empty texts and repeats dropped, at most 50 kept, in their
// order) as the order of option `config_id`: under "global" for that scope,
// else under the session id (the empty text when none is given). Returns the
// scope's whole map after the change. A file that exists but cannot be read
// is left as it is; the map returned is then the one this store makes of an
// empty document.
json::Json store_model_option_order(const std::optional<std::filesystem::path>& data_dir, std::string_view scope,
                                    const std::optional<std::string>& session_id, std::string_view config_id,
                                    const std::vector<std::string>& values);

}  // namespace qv::preferences
