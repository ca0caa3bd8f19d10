// Bringing the catalog up to date from the public agent registry: fetched
// with curl, filtered to the supported agents and stored as catalog-cache.json.
#pragma once

#include <expected>
#include <string>

#include "async/asio.h"
#include "core/time.h"
#include "json/json.h"
#include "registry/agent_folder.h"

namespace qv::registry {

// The default registry address, used when QUILLVANE_REGISTRY_URL is not set.
inline constexpr const char* kDefaultRegistryUrl = "https://cdn.agentclientprotocol.com/registry/v1/latest/registry.json";

// QUILLVANE_REGISTRY_URL unchanged when set (and UTF-8), else the default.
std::string registry_url();

// Downloads the document (https, or http to this machine; at most 20 s and
// registry_document_max_bytes), keeps the supported agents, replaces the
// cache file (only when the whole document passed) and answers the live
// CatalogResponse {"agents", "meta": {"source": "live", "fetched_at"}}.
// Blocks until curl has ended. A failed download reads "registry fetch
// failed: {cause} (curl exit N)".
std::expected<json::Json, std::string> fetch_registry_catalog(const DataDir& data_dir);

// Whether a CatalogResponse's meta.fetched_at is missing, not RFC 3339, or
// 21600 seconds old or older at `now`.
bool catalog_is_stale(const json::Json& response, core::SysTime now);

// After GET /catalog: when the answered catalog is stale and no background
// refresh runs, starts one on the blocking pool of `executor`'s context and
// returns true. Never waits.
bool refresh_catalog_if_stale(const DataDir& data_dir, const json::Json& response, async::asio::any_io_executor executor);

// The background refresh: fetch_registry_catalog, a failure logged at DEBUG,
// then the in-flight flag cleared.
void refresh_catalog_in_background(const DataDir& data_dir);

}  // namespace qv::registry
