#include "live_preview/live_preview_info.h"

#include "preferences/live_preview_preference.h"

namespace qv::live_preview {

async::Task<json::Json> live_preview_info([[maybe_unused]] const std::string& session_id, const std::string& cwd,
                                          PreviewRegistry& registry) {
  // Held until the object is built, across the preferences read, so the
  // state reported is one consistent moment of the registry.
  auto guard = co_await registry.mutex.lock();

  const preferences::LivePreviewProjectPreference preference =
      preferences::read_live_preview_preference(registry.data_dir, cwd);

  // The preference's port picks the entry even when previews are disabled:
  // a preview still running for that port is reported as such.
  const std::string key = preview_key(cwd, preference.port);

  // Here an entry whose tunnel process has exited gets that end recorded
  // ("stopped" on a clean exit, "error" otherwise, logged with the session
  // id). Entries hold no tunnel yet, so there is nothing to look at.

  const auto it = registry.entries.find(key);
  const PreviewEntry* entry = it == registry.entries.end() ? nullptr : &it->second;

  json::Json info = json::Json::object();
  info["enabled"] = preference.enabled;
  info["port"] = preference.port;
  info["scope"] = "project";
  info["status"] = entry ? entry->status : std::string(kStatusStopped);
  info["updated_at"] = entry ? entry->updated_at : preference.updated_at;
  if (preference.tunnel_protocol) info["tunnelProtocol"] = *preference.tunnel_protocol;
  if (entry && entry->url) info["url"] = *entry->url;
  if (entry && entry->error) info["error"] = *entry->error;
  co_return info;
}

}  // namespace qv::live_preview
