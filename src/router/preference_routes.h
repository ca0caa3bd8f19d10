// The project picker's routes: folder browsing, launch preferences, option
// value orders and recent project launches. They never suspend, but read
// folders and files that may be large or slow: the dispatch runs them on
// the blocking pool.
#pragma once

#include <filesystem>
#include <optional>

#include "router/request_fields.h"
#include "router/rest.h"

namespace qv::router {

using DataDir = std::optional<std::filesystem::path>;

// GET /dir?path=: the listing of the folder, "~" expanded.
RestResponse list_dir_route(const Query& query);

// GET /launch-prefs?agent_id=&cwd=
RestResponse launch_prefs_route(const DataDir& data_dir, const Query& query);

// GET /model-option-order?scope=&session_id=
RestResponse read_model_option_order_route(const DataDir& data_dir, const Query& query);

// POST /model-option-order {scope, config_id, values, session_id}
RestResponse store_model_option_order_route(const DataDir& data_dir, const Body& body);

// GET /recent-project-launches
RestResponse recent_project_launches_route(const DataDir& data_dir);

}  // namespace qv::router
