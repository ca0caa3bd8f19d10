// The live previews of one daemon run, in memory only. One registry per run,
// shared by every preview operation; every read and change of its entries
// happens while holding its lock.
//
//   auto guard = co_await registry->mutex.lock();
//   auto it = registry->entries.find(preview_key(cwd, port));
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/mutex.h"
#include "download/cancel.h"
#include "live_preview/preview_entry.h"
#include "tunnel/readiness_probe.h"

namespace qv::live_preview {

// Registry key -> entry.
using PreviewMap = std::unordered_map<std::string, PreviewEntry>;

// How a preview start waits for its tunnel and probes it. Fixed for a run;
// tests shorten the times and point the probe at loopback.
struct PreviewStartSettings {
  // The wait for the tunnel client's public address.
  std::uint64_t address_timeout_ms = 30000;
  tunnel::ReadinessProbeConfig probe = tunnel::default_readiness_probe_config();
  std::chrono::milliseconds attempt_timeout{8000};
};

struct PreviewRegistry {
  PreviewRegistry(std::optional<std::filesystem::path> data_dir, std::shared_ptr<const download::Cancel> downloads)
      : data_dir(std::move(data_dir)), downloads(std::move(downloads)) {}
  PreviewRegistry(const PreviewRegistry&) = delete;
  PreviewRegistry& operator=(const PreviewRegistry&) = delete;

  // Where preferences.json and bin/cloudflared are; the current folder when absent.
  const std::optional<std::filesystem::path> data_dir;
  // Requested when the daemon stops: ends a download of the tunnel client.
  const std::shared_ptr<const download::Cancel> downloads;
  // Set before the first start; read without the lock afterwards.
  PreviewStartSettings start_settings;
  async::AsyncMutex mutex;
  // Guarded by `mutex`.
  PreviewMap entries;
  // Guarded by `mutex`: the id of the latest claim.
  std::uint64_t last_claim = 0;
};

// `downloads`: the daemon's; one of the registry's own when none is given.
std::shared_ptr<PreviewRegistry> new_preview_registry(std::optional<std::filesystem::path> data_dir,
                                                      std::shared_ptr<const download::Cancel> downloads = nullptr);

// The folder text exactly as given (no normalisation), U+001F, then the port
// in decimal. Two spellings of one folder are two keys.
std::string preview_key(std::string_view cwd, std::uint16_t port);

// What every key of the folder starts with. The separator ends the folder
// text, so a folder never matches the keys of one whose text merely begins
// with it.
std::string preview_key_prefix(std::string_view cwd);

// One step of a walk over the map: from `it` on, the next key that starts
// with `prefix` and is not `except`, returned as a copy, with `it` left just
// past it; none once `it` reaches the end.
std::optional<std::string> next_preview_key_with_prefix(PreviewMap::const_iterator& it, PreviewMap::const_iterator end,
                                                        std::string_view prefix,
                                                        std::optional<std::string_view> except = std::nullopt);

// Every such key, collected first so that the caller can then change the map.
std::vector<std::string> preview_keys_with_prefix(const PreviewMap& entries, std::string_view prefix,
                                                  std::optional<std::string_view> except = std::nullopt);

}  // namespace qv::live_preview
