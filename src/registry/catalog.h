// The agent catalog: the catalog cache file merged with the built-in
// snapshot, filtered to the supported agents in their order, and annotated
// with what is installed. Assembled afresh on every call; nothing is kept.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "registry/agent_folder.h"

namespace qv::registry {

// A catalog document's agents, filtered and ordered, and its normalised
// `fetched_at`.
struct CatalogDocument {
  std::vector<json::Json> agents;
  std::string fetched_at;
};

// The assembled catalog: the agents and the meta {"source", "fetched_at"}.
struct Catalog {
  std::vector<json::Json> agents;
  json::Json meta;
};

// catalog-cache.json in the data directory.
std::filesystem::path catalog_cache_path(const DataDir& data_dir);

// The built-in snapshot document.
std::string_view catalog_snapshot_text();

// Fails only with the JSON reader's text, "{} at line {} column {}".
std::expected<CatalogDocument, std::string> parse_catalog_document(std::string_view text);

// The entries whose string `id` is supported, stably sorted by its position.
std::vector<json::Json> sort_catalog_agents(std::vector<json::Json> entries);

// id -> copy of the entry, for entries with a string id; a later id wins.
std::unordered_map<std::string, json::Json> index_catalog_by_id(const std::vector<json::Json>& entries);

// Each cache entry, replaced by its snapshot entry (without `prefer_bundled`)
// where that snapshot entry has `"prefer_bundled": true`.
std::vector<json::Json> apply_prefer_bundled_catalog_entries(
    std::vector<json::Json> cache_entries, const std::unordered_map<std::string, json::Json>& snapshot_index);

// Copies of the entries with `installed_version`, `latest_version`,
// `update_available` and `install_state` set; reads the store once.
std::vector<json::Json> annotate_catalog_agents(const DataDir& data_dir, const std::vector<json::Json>& entries);

// Reads catalog-cache.json; fails only when the snapshot does not parse.
std::expected<Catalog, std::string> load_catalog(const DataDir& data_dir);

// {"agents": annotated agents, "meta": meta}, or load_catalog's failure.
std::expected<json::Json, std::string> build_catalog_response(const DataDir& data_dir);

// {"agents": [], "meta": {"source": "bundled", "fetched_at": now}}.
json::Json empty_catalog_response();

// The first object entry whose string `id` equals `id`; null when none.
const json::Json* find_catalog_agent_by_id(const std::vector<json::Json>& entries, std::string_view id);

// Milliseconds since the Unix epoch as RFC 3339 UTC text, fraction without
// trailing zeros; none outside the years 0000 to 9999.
std::optional<std::string> epoch_millis_to_rfc3339(__int128 millis);

// Removes a member the way catalog objects do: the object's last member takes
// the removed member's place. False when there was no such member.
bool remove_member(json::Json& object, std::string_view key);

}  // namespace qv::registry
