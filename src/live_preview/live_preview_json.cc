#include "live_preview/live_preview_json.h"

#include <string>

#include "core/time.h"

namespace qv::live_preview {

json::Json live_preview_entry_to_json(const PreviewEntry& entry) {
  json::Json out = json::Json::object();
  out["enabled"] = entry.status != kStatusStopped;
  out["port"] = entry.port;
  out["scope"] = "project";
  out["status"] = entry.status;
  out["updated_at"] = entry.updated_at;
  if (entry.url) out["url"] = *entry.url;
  if (entry.error) out["error"] = *entry.error;
  return out;
}

json::Json stopped_live_preview_json(std::uint16_t port) {
  json::Json out = json::Json::object();
  out["enabled"] = false;
  out["port"] = port;
  out["scope"] = "project";
  out["status"] = std::string(kStatusStopped);
  out["updated_at"] = static_cast<std::int64_t>(core::now_unix_millis());
  return out;
}

}  // namespace qv::live_preview
