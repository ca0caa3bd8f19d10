#include "tracking/file_change.h"

namespace qv::tracking {

std::string_view to_string(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::modified: return "modified";
    case ChangeKind::added: return "added";
    case ChangeKind::deleted: return "deleted";
  }
  return "modified";
}

json::Json diff_event(std::string_view session_id, const FileChange& change) {
  json::Json event = json::Json::object();
  event["t"] = "diff";
  event["session_id"] = std::string(session_id);
  event["path"] = change.path;
  event["old"] = change.old_text.value_or("");
  event["new"] = change.new_text.value_or("");
  return event;
}

std::vector<json::Json> diff_events(std::string_view session_id, const std::vector<FileChange>& changes) {
  std::vector<json::Json> events;
  for (const auto& change : changes) {
    if (!change.binary) events.push_back(diff_event(session_id, change));
  }
  return events;
}

}  // namespace qv::tracking
