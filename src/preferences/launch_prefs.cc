#include "preferences/launch_prefs.h"

#include <string>

#include "preferences/document_levels.h"
#include "preferences/preferences_file.h"
#include "preferences/project_key.h"

namespace qv::preferences {

namespace {

bool is_text(const json::Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The recorded launch of the agent in the project folder `key`, if any.
const json::Json* find_project_launch(const json::Json& document, std::string_view agent_id, const std::string& key) {
  const json::Json* launches = find_member(document, "recent_project_launches");
  if (!launches || !launches->is_array()) return nullptr;
  for (const json::Json& entry : *launches) {
    if (!is_text(find_member(entry, "agent_id"), agent_id)) continue;
    const json::Json* cwd = find_member(entry, "cwd");
    if (cwd && cwd->is_string() && normalize_cwd(cwd->get_ref<const std::string&>()) == key) return &entry;
  }
  return nullptr;
}

}  // namespace

json::Json lookup_launch_prefs(const std::optional<std::filesystem::path>& data_dir, std::string_view agent_id,
                               std::optional<std::string_view> cwd) {
  const json::Json document = read_preferences(data_dir);
  if (cwd) {
    if (const json::Json* launch = find_project_launch(document, agent_id, normalize_cwd(*cwd))) {
      const json::Json* prefs = find_member(*launch, "launch_prefs");
      return prefs ? *prefs : json::Json::object();
    }
  }
  const json::Json* launch_prefs = find_object(document, "launch_prefs");
  const json::Json* global = launch_prefs ? find_object(*launch_prefs, "global") : nullptr;
  const json::Json* prefs = global ? find_member(*global, agent_id) : nullptr;
  return prefs ? *prefs : json::Json::object();
}

}  // namespace qv::preferences
