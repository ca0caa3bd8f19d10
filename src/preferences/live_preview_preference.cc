#include "preferences/live_preview_preference.h"

#include <utility>

#include "core/time.h"
#include "preferences/document_levels.h"
#include "preferences/preferences_file.h"
#include "preferences/project_key.h"

namespace qv::preferences {

namespace fs = std::filesystem;

namespace {

LivePreviewProjectPreference with_default_port(LivePreviewProjectPreference preference) {
  if (preference.port == 0) preference.port = kDefaultLivePreviewPort;
  return preference;
}

}  // namespace

json::Json live_preview_preference_to_json(const LivePreviewProjectPreference& preference) {
  json::Json out = json::Json::object();
  out["enabled"] = preference.enabled;
  out["port"] = preference.port;
  out["tunnel_protocol"] = preference.tunnel_protocol ? json::Json(*preference.tunnel_protocol) : json::Json(nullptr);
  out["updated_at"] = preference.updated_at;
  return out;
}

LivePreviewProjectPreference read_live_preview_preference(const std::optional<fs::path>& data_dir,
                                                          std::string_view cwd) {
  return live_preview_preference_in(read_preferences(data_dir), cwd);
}

LivePreviewProjectPreference live_preview_preference_in(const json::Json& document, std::string_view cwd) {
  const std::string key = normalize_cwd(cwd);
  const json::Json* live_preview = find_object(document, "live_preview");
  const json::Json* projects = live_preview ? find_object(*live_preview, "projects") : nullptr;
  const json::Json* stored = projects ? find_member(*projects, key) : nullptr;
  if (!stored) return {};
  auto preference = json::from_value<LivePreviewProjectPreference>(*stored);
  if (!preference) return {};
  return with_default_port(std::move(*preference));
}

LivePreviewProjectPreference store_live_preview_preference(const std::optional<fs::path>& data_dir,
                                                           std::string_view cwd, bool enabled, std::uint16_t port,
                                                           std::optional<std::string> tunnel_protocol) {
  const std::string key = normalize_cwd(cwd);
  if (tunnel_protocol && tunnel_protocol->empty()) tunnel_protocol.reset();
  LivePreviewProjectPreference preference{
      .enabled = enabled,
      .port = port,
      .tunnel_protocol = std::move(tunnel_protocol),
      .updated_at = static_cast<std::int64_t>(core::now_unix_millis()),
  };
  // A file that cannot be read is left alone: the setting still takes effect
  // for this run, it is just not remembered.
  update_preferences(data_dir, [&](json::Json& document) {
    json::Json& projects = object_level(object_level(document, "live_preview"), "projects");
    projects[key] = live_preview_preference_to_json(preference);
    return true;
  });
  return with_default_port(std::move(preference));
}

}  // namespace qv::preferences
