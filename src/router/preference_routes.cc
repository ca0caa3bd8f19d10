#include "router/preference_routes.h"

#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "preferences/launch_prefs.h"
#include "preferences/model_option_order.h"
#include "preferences/recent_project_launches.h"
#include "protocol/daemon_message.h"
#include "router/directory_listing.h"

namespace qv::router {

namespace {

using json::Json;

bool is_scope(const std::optional<std::string>& scope) { return scope == "global" || scope == "session"; }

}  // namespace

RestResponse list_dir_route(const Query& query) {
  std::optional<std::string> path = query_text(query, "path");
  if (!path) return error_reply(400, "path is required");
  protocol::to_client::DirListing listing = read_directory_listing(std::move(*path));
  Json body = Json::object();
  body["path"] = std::move(listing.path);
  Json& entries = body["entries"] = Json::array();
  for (const auto& entry : listing.entries) entries.push_back(protocol::dir_entry_to_json(entry));
  return {200, std::move(body)};
}

RestResponse launch_prefs_route(const DataDir& data_dir, const Query& query) {
  std::optional<std::string> agent_id = query_text(query, "agent_id");
  if (!agent_id) return error_reply(400, "agent_id is required");
  std::optional<std::string> cwd = query_text(query, "cwd");
  Json body = Json::object();
  body["agent_id"] = *agent_id;
  body["prefs"] = preferences::lookup_launch_prefs(data_dir, *agent_id, cwd);
  if (cwd) body["cwd"] = std::move(*cwd);
  return {200, std::move(body)};
}

RestResponse read_model_option_order_route(const DataDir& data_dir, const Query& query) {
  std::optional<std::string> scope = query_text(query, "scope");
  if (!is_scope(scope)) return error_reply(400, "valid scope is required");
  return {200, preferences::read_model_option_order(data_dir, *scope, query_text(query, "session_id"))};
}

RestResponse store_model_option_order_route(const DataDir& data_dir, const Body& body) {
  std::optional<std::string> scope = body_text(body, "scope");
  std::optional<std::string> config_id = body_text(body, "config_id");
  const Json* values = body_list(body, "values");
  if (!is_scope(scope) || !config_id || !values) return error_reply(400, "scope, config_id, and values are required");
  std::vector<std::string> texts;
  for (const Json& value : *values) {
    if (value.is_string()) texts.push_back(value.get<std::string>());
  }
  return {200, preferences::store_model_option_order(data_dir, *scope, body_text(body, "session_id"), *config_id,
                                                     texts)};
}

RestResponse recent_project_launches_route(const DataDir& data_dir) {
  Json list = Json::array();
  for (Json& entry : preferences::read_recent_project_launches(data_dir).list) list.push_back(std::move(entry));
  return {200, std::move(list)};
}

}  // namespace qv::router
