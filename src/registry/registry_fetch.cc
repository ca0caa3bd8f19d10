#include "registry/registry_fetch.h"

#include <atomic>
#include <chrono>
#include <system_error>

#include "async/blocking.h"
#include "core/env.h"
#include "core/files.h"
#include "core/log.h"
#include "download/address.h"
#include "download/fetch.h"
#include "json/reader.h"
#include "json/writer.h"
#include "registry/catalog.h"
#include "registry/download_bounds.h"
#include "registry/error_text.h"

namespace qv::registry {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kStaleAfter{21600};

// True while a background refresh runs; at most one at a time.
std::atomic<bool> registry_in_flight{false};

// Replaces the cache file with the finished document: written to a temporary
// of its own, synced and renamed, so readers see one whole file or the other.
std::expected<void, std::string> write_catalog_cache(const DataDir& data_dir, const json::Json& document) {
  const fs::path path = catalog_cache_path(data_dir);
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(std::string("catalog cache has no parent directory"));
  if (data_dir) {
    if (auto made = core::create_private_dir(*data_dir); !made) return std::unexpected(system_error_text(made.error().code));
  } else {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(system_error_text(ec));
  }
  if (auto written = core::atomic_write(path, json::dump_pretty(document)); !written) {
    return std::unexpected(system_error_text(written.error().code));
  }
  return {};
}

}  // namespace

std::string registry_url() {
  if (auto url = core::env_var("QUILLVANE_REGISTRY_URL")) return *url;
  return kDefaultRegistryUrl;
}

std::expected<json::Json, std::string> fetch_registry_catalog(const DataDir& data_dir) {
  const std::string url = registry_url();
  if (!download::is_allowed_address(url)) return std::unexpected("registry address is not https: " + url);
  auto body = download::fetch_to_memory(
      {.url = url, .max_time = kRegistryMaxTime, .max_bytes = registry_document_max_bytes()});
  if (!body && body.error().start) {
    return std::unexpected("failed to run curl: " + spawn_error_text(*body.error().start));
  }
  if (!body) return std::unexpected("registry fetch failed: " + body.error().text());
  if (auto fault = utf8_error_text(*body)) return std::unexpected(std::move(*fault));
  auto document = json::parse(*body);
  if (!document) return std::unexpected(document.error().text());

  std::vector<json::Json> candidates;
  json::Json* list = nullptr;
  if (document->is_array()) {
    list = &*document;
  } else if (document->is_object()) {
    if (auto agents = document->find("agents"); agents != document->end() && agents->is_array()) list = &*agents;
  }
  if (list) {
    auto& array = list->get_ref<json::Json::array_t&>();
    candidates.assign(std::make_move_iterator(array.begin()), std::make_move_iterator(array.end()));
  }
  std::vector<json::Json> agents = sort_catalog_agents(std::move(candidates));
  if (agents.empty()) return std::unexpected(std::string("CDN response contained no whitelisted agents"));

  const std::string fetched_at = core::now_rfc3339();
  json::Json stored = json::Json::object();
  stored["version"] = "1.0.0";
  stored["fetched_at"] = fetched_at;
  stored["agents"] = agents;
  if (auto written = write_catalog_cache(data_dir, stored); !written) return std::unexpected(std::move(written.error()));

  json::Json response = json::Json::object();
  response["agents"] = annotate_catalog_agents(data_dir, agents);
  response["meta"] = json::Json::object();
  response["meta"]["source"] = "live";
  response["meta"]["fetched_at"] = fetched_at;
  return response;
}

bool catalog_is_stale(const json::Json& response, core::SysTime now) {
  if (!response.is_object()) return true;
  auto meta = response.find("meta");
  if (meta == response.end() || !meta->is_object()) return true;
  auto fetched_at = meta->find("fetched_at");
  if (fetched_at == meta->end() || !fetched_at->is_string()) return true;
  auto instant = core::parse_rfc3339(fetched_at->get_ref<const std::string&>());
  if (!instant) return true;
  return now - *instant >= kStaleAfter;
}

bool refresh_catalog_if_stale(const DataDir& data_dir, const json::Json& response, async::asio::any_io_executor executor) {
  if (!catalog_is_stale(response, std::chrono::system_clock::now())) return false;
  if (registry_in_flight.exchange(true)) return false;
  auto& context = async::asio::query(executor, async::asio::execution::context);
  async::post_blocking(context, [data_dir] { refresh_catalog_in_background(data_dir); });
  return true;
}

void refresh_catalog_in_background(const DataDir& data_dir) {
  if (auto fetched = fetch_registry_catalog(data_dir); !fetched) {
    core::log::debug("quillvane::management", "background catalog refresh failed; serving cached/bundled",
                     {{"error", fetched.error()}});
  }
  registry_in_flight.store(false);
}

}  // namespace qv::registry
