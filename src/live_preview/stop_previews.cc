#include "live_preview/stop_previews.h"

#include <vector>

#include "core/log.h"
#include "live_preview/log_target.h"

namespace qv::live_preview {

bool stop_entry_tunnel(PreviewEntry& entry) {
  if (!entry.tunnel) return false;
  tunnel::CloudflaredTunnel running = std::move(*entry.tunnel);
  entry.tunnel.reset();
  tunnel::stop_cloudflared_tunnel(std::move(running));
  return true;
}

async::Task<void> stop_previews_for_cwd(PreviewRegistry& registry, const std::string& cwd) {
  auto guard = co_await registry.mutex.lock();
  // Keys first, removals after: the map is never changed while walked.
  const std::vector<std::string> keys = preview_keys_with_prefix(registry.entries, preview_key_prefix(cwd));
  for (const std::string& key : keys) {
    // Dropping the entry cancels a start still under way.
    PreviewEntry entry = std::move(registry.entries.extract(key).mapped());
    if (entry.tunnel) {
      core::log::info(kLogTarget, "stopping preview tunnel: no live sessions for cwd",
                      {{"cwd", cwd}, {"port", entry.port}});
      stop_entry_tunnel(entry);
    }
  }
}

async::Task<void> stop_all_previews(PreviewRegistry& registry) {
  PreviewMap entries;
  {
    auto guard = co_await registry.mutex.lock();
    entries.swap(registry.entries);
  }
  std::vector<tunnel::CloudflaredTunnel> running;
  for (auto& [key, entry] : entries) {
    if (!entry.tunnel) continue;
    const std::string_view cwd = std::string_view(key).substr(0, key.rfind('\x1f'));
    core::log::info(kLogTarget, "stopping preview tunnel: daemon stopping", {{"cwd", cwd}, {"port", entry.port}});
    running.push_back(std::move(*entry.tunnel));
    entry.tunnel.reset();
  }
  // Dropping the entries cancels every start still under way; each kills
  // the client it started.
  entries.clear();
  for (tunnel::CloudflaredTunnel& tunnel : running) {
    co_await tunnel::stop_cloudflared_tunnel_and_wait(std::move(tunnel));
  }
}

}  // namespace qv::live_preview
