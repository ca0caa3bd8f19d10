#include "live_preview/live_preview_info.h"

#include "async/blocking.h"
#include "core/log.h"
#include "core/time.h"
#include "live_preview/tunnel_exit.h"
#include "live_preview/tunnel_protocol.h"
#include "preferences/live_preview_preference.h"
#include "preferences/preferences_file.h"
#include "tunnel/exit_text.h"

namespace qv::live_preview {

namespace {

// Records the end of a tunnel client that exited by itself: "stopped" after a
// clean exit, "error" (logged) after any other.
void record_tunnel_end(PreviewEntry& entry, const proc::ExitStatus& status, const std::string& session_id) {
  entry.url.reset();
  entry.updated_at = static_cast<std::int64_t>(core::now_unix_millis());
  if (status.success()) {
    entry.status = std::string(kStatusStopped);
    entry.error.reset();
  } else {
    std::string text = "cloudflared exited unexpectedly: " + tunnel::exit_status_text(status) +
                       ", stderr: " + entry.tunnel->stderr_tail->text();
    core::log::error("quillvane::live_preview", "preview tunnel crashed", {{"session_id", session_id}, {"error", text}});
    entry.status = std::string(kStatusError);
    entry.error = std::move(text);
  }
  entry.tunnel.reset();
}

// The info object for a folder whose preference is already read; the caller
// holds the registry lock.
json::Json info_locked(const std::string& session_id, const std::string& cwd,
                       const preferences::LivePreviewProjectPreference& preference, PreviewRegistry& registry) {
  // The preference's port picks the entry even when previews are disabled:
  // a preview still running for that port is reported as such.
  const std::string key = preview_key(cwd, preference.port);

  const auto it = registry.entries.find(key);
  PreviewEntry* entry = it == registry.entries.end() ? nullptr : &it->second;
  if (entry) {
    auto polled = poll_tunnel_exit(*entry);
    if (!polled) {
      core::log::error("quillvane::live_preview", "failed to check tunnel status",
                       {{"session_id", session_id}, {"error", polled.error().message()}});
    } else if (*polled) {
      record_tunnel_end(*entry, **polled, session_id);
    }
  }

  json::Json info = json::Json::object();
  info["enabled"] = preference.enabled;
  info["port"] = preference.port;
  info["scope"] = "project";
  info["status"] = entry ? entry->status : std::string(kStatusStopped);
  info["updated_at"] = entry ? entry->updated_at : preference.updated_at;
  if (auto protocol = supported_tunnel_protocol(preference.tunnel_protocol)) info["tunnelProtocol"] = *protocol;
  if (entry && entry->url) info["url"] = *entry->url;
  if (entry && entry->error) info["error"] = *entry->error;
  return info;
}

}  // namespace

async::Task<json::Json> live_preview_info(const std::string& session_id, const std::string& cwd,
                                          PreviewRegistry& registry) {
  // Held until the object is built, across the preferences read, so the
  // state reported is one consistent moment of the registry.
  auto guard = co_await registry.mutex.lock();
  co_return info_locked(session_id, cwd, preferences::read_live_preview_preference(registry.data_dir, cwd), registry);
}

async::Task<std::vector<json::Json>> live_preview_infos(std::vector<PreviewFolder> folders,
                                                        PreviewRegistry& registry) {
  std::vector<json::Json> infos;
  infos.reserve(folders.size());
  if (folders.empty()) co_return infos;
  auto guard = co_await registry.mutex.lock();
  const json::Json document =
      co_await async::run_blocking([&registry] { return preferences::read_preferences(registry.data_dir); });
  for (const PreviewFolder& folder : folders) {
    infos.push_back(info_locked(folder.session_id, folder.cwd,
                                preferences::live_preview_preference_in(document, folder.cwd), registry));
  }
  co_return infos;
}

}  // namespace qv::live_preview
