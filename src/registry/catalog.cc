#include "registry/catalog.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/files.h"
#include "core/time.h"
#include "core/utf8.h"
#include "json/reader.h"
#include "registry/catalog_time.h"
#include "registry/installed_store.h"
#include "registry/supported_agents.h"

namespace qv::registry {

namespace embedded {
extern const std::string_view catalog_snapshot_json;
}

namespace fs = std::filesystem;

namespace {

// The entry's `id` when it is an object with a string `id`.
const std::string* entry_id(const json::Json& entry) {
  if (!entry.is_object()) return nullptr;
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_string()) return nullptr;
  return &id->get_ref<const std::string&>();
}

bool prefers_bundled(const json::Json& entry) {
  auto flag = entry.find("prefer_bundled");
  return flag != entry.end() && flag->is_boolean() && flag->get<bool>();
}

json::Json without_prefer_bundled(json::Json entry) {
  remove_member(entry, "prefer_bundled");
  return entry;
}

}  // namespace

bool remove_member(json::Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto& members = object.get_ref<json::Json::object_t&>();
  auto at = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (at == members.end()) return false;
  const auto index = static_cast<std::size_t>(at - members.begin());
  const std::size_t last = members.size() - 1;
  if (index == last) {
    members.erase(at);
    return true;
  }
  // Keys are const in the map: rebuild it with the last member in the gap.
  json::Json::object_t rebuilt;
  for (std::size_t i = 0; i < last; ++i) {
    auto& source = *(members.begin() + static_cast<std::ptrdiff_t>(i == index ? last : i));
    rebuilt.emplace(source.first, std::move(source.second));
  }
  members = std::move(rebuilt);
  return true;
}

fs::path catalog_cache_path(const DataDir& data_dir) { return data_folder(data_dir) / "catalog-cache.json"; }

std::string_view catalog_snapshot_text() { return embedded::catalog_snapshot_json; }

std::expected<CatalogDocument, std::string> parse_catalog_document(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().text());
  CatalogDocument out;
  if (!value->is_object()) {
    out.fetched_at = core::now_rfc3339();
    return out;
  }
  auto fetched_at = value->find("fetched_at");
  out.fetched_at = normalize_fetched_at(fetched_at == value->end() ? nullptr : &*fetched_at);
  if (auto agents = value->find("agents"); agents != value->end() && agents->is_array()) {
    auto& array = agents->get_ref<json::Json::array_t&>();
    out.agents.assign(std::make_move_iterator(array.begin()), std::make_move_iterator(array.end()));
  }
  out.agents = sort_catalog_agents(std::move(out.agents));
  return out;
}

std::vector<json::Json> sort_catalog_agents(std::vector<json::Json> entries) {
  std::vector<std::pair<std::size_t, json::Json*>> keyed;
  for (json::Json& entry : entries) {
    const std::string* id = entry_id(entry);
    if (!id) continue;
    if (auto position = supported_agent_position(*id)) keyed.emplace_back(*position, &entry);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<json::Json> out;
  out.reserve(keyed.size());
  for (auto& [position, entry] : keyed) out.push_back(std::move(*entry));
  return out;
}

std::unordered_map<std::string, json::Json> index_catalog_by_id(const std::vector<json::Json>& entries) {
  std::unordered_map<std::string, json::Json> index;
  for (const json::Json& entry : entries) {
    if (const std::string* id = entry_id(entry)) index.insert_or_assign(*id, entry);
  }
  return index;
}

std::vector<json::Json> apply_prefer_bundled_catalog_entries(
    std::vector<json::Json> cache_entries, const std::unordered_map<std::string, json::Json>& snapshot_index) {
  for (json::Json& entry : cache_entries) {
    const std::string* id = entry_id(entry);
    if (!id) continue;
    auto bundled = snapshot_index.find(*id);
    if (bundled == snapshot_index.end() || !bundled->second.is_object() || !prefers_bundled(bundled->second)) continue;
    entry = without_prefer_bundled(bundled->second);
  }
  return cache_entries;
}

std::vector<json::Json> annotate_catalog_agents(const DataDir& data_dir, const std::vector<json::Json>& entries) {
  const std::vector<InstalledAgent> installed = load_installed_agents(data_dir);
  std::vector<json::Json> out;
  out.reserve(entries.size());
  for (const json::Json& entry : entries) {
    const std::string* id = entry_id(entry);
    if (!id) continue;
    const InstalledAgent* match = nullptr;
    for (const InstalledAgent& agent : installed) {
      if (agent.registry_id == *id) {
        match = &agent;
        break;
      }
    }
    json::Json annotated = entry;
    auto version = entry.find("version");
    std::string latest = version != entry.end() && version->is_string() ? version->get<std::string>() : std::string();
    const bool update_available = match != nullptr && match->version != latest;
    annotated["installed_version"] = match ? json::Json(match->version) : json::Json(nullptr);
    annotated["latest_version"] = std::move(latest);
    annotated["update_available"] = update_available;
    annotated["install_state"] = "idle";
    out.push_back(std::move(annotated));
  }
  return out;
}

std::expected<Catalog, std::string> load_catalog(const DataDir& data_dir) {
  auto snapshot = parse_catalog_document(catalog_snapshot_text());
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));

  std::optional<CatalogDocument> cache;
  if (auto text = core::read_file(catalog_cache_path(data_dir)); text && core::is_valid_utf8(*text)) {
    if (auto parsed = parse_catalog_document(*text)) cache = std::move(*parsed);
  }

  Catalog out;
  if (!cache) {
    for (json::Json& entry : snapshot->agents) out.agents.push_back(without_prefer_bundled(std::move(entry)));
    out.meta = json::Json::object();
    out.meta["source"] = "bundled";
    out.meta["fetched_at"] = std::move(snapshot->fetched_at);
    return out;
  }

  const auto index = index_catalog_by_id(snapshot->agents);
  std::unordered_set<std::string> cache_ids;
  for (const json::Json& entry : cache->agents) {
    if (const std::string* id = entry_id(entry)) cache_ids.insert(*id);
  }
  std::vector<json::Json> merged = apply_prefer_bundled_catalog_entries(std::move(cache->agents), index);
  for (json::Json& entry : snapshot->agents) {
    const std::string* id = entry_id(entry);
    if (id && !cache_ids.contains(*id)) merged.push_back(without_prefer_bundled(std::move(entry)));
  }
  out.agents = sort_catalog_agents(std::move(merged));
  out.meta = json::Json::object();
  out.meta["source"] = "cache+bundled";
  out.meta["fetched_at"] = std::move(cache->fetched_at);
  return out;
}

std::expected<json::Json, std::string> build_catalog_response(const DataDir& data_dir) {
  auto catalog = load_catalog(data_dir);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  json::Json response = json::Json::object();
  response["agents"] = annotate_catalog_agents(data_dir, catalog->agents);
  response["meta"] = std::move(catalog->meta);
  return response;
}

json::Json empty_catalog_response() {
  json::Json response = json::Json::object();
  response["agents"] = json::Json::array();
  response["meta"] = json::Json::object();
  response["meta"]["source"] = "bundled";
  response["meta"]["fetched_at"] = core::now_rfc3339();
  return response;
}

const json::Json* find_catalog_agent_by_id(const std::vector<json::Json>& entries, std::string_view id) {
  for (const json::Json& entry : entries) {
    const std::string* entry_id_text = entry_id(entry);
    if (entry_id_text && *entry_id_text == id) return &entry;
  }
  return nullptr;
}

}  // namespace qv::registry
