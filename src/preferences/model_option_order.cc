#include "preferences/model_option_order.h"

#include <unordered_set>

#include "preferences/document_levels.h"
#include "preferences/preferences_file.h"

namespace qv::preferences {

namespace {

constexpr std::string_view kGlobal = "global";
constexpr std::string_view kSession = "session";

json::Json cleaned_values(const std::vector<std::string>& values) {
  json::Json kept = json::Json::array();
  std::unordered_set<std::string_view> seen;
  for (const std::string& value : values) {
    if (kept.size() == kModelOptionOrderMaxValues) break;
    if (value.empty() || !seen.insert(value).second) continue;
    kept.push_back(value);
  }
  return kept;
}

// The scope's map inside the document, created (or replaced by {} when it is
// not an object) at every level on the way.
json::Json& order_level(json::Json& document, std::string_view scope, const std::optional<std::string>& session_id) {
  json::Json& orders = object_level(document, "model_option_order");
  if (scope == kGlobal) return object_level(orders, "global");
  return object_level(object_level(orders, "sessions"), session_id.value_or(""));
}

}  // namespace

json::Json read_model_option_order(const std::optional<std::filesystem::path>& data_dir, std::string_view scope,
                                   const std::optional<std::string>& session_id) {
  const json::Json document = read_preferences(data_dir);
  const json::Json* orders = find_object(document, "model_option_order");
  const json::Json* map = nullptr;
  if (orders && scope == kSession && session_id) {
    const json::Json* sessions = find_object(*orders, "sessions");
    map = sessions ? find_member(*sessions, *session_id) : nullptr;
  } else if (orders && scope == kGlobal) {
    map = find_member(*orders, "global");
  }
  return map ? *map : json::Json::object();
}

json::Json store_model_option_order(const std::optional<std::filesystem::path>& data_dir, std::string_view scope,
                                    const std::optional<std::string>& session_id, std::string_view config_id,
                                    const std::vector<std::string>& values) {
  const json::Json kept = cleaned_values(values);
  json::Json result;
  auto store = [&](json::Json& document) {
    json::Json& map = order_level(document, scope, session_id);
    map[std::string(config_id)] = kept;
    result = map;
    return true;
  };
  if (!update_preferences(data_dir, store)) {
    json::Json fresh = json::Json::object();
    store(fresh);
  }
  return result;
}

}  // namespace qv::preferences
