// The catalog assembled from a 1,000-agent cache (about 1 MB, the supported
// agents among many others) against the strict reader parsing that file alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.h"
#include "json/reader.h"
#include "json/writer.h"
#include "registry/catalog.h"
#include "registry/installed_store.h"
#include "registry/supported_agents.h"

namespace {

namespace fs = std::filesystem;
using qv::json::Json;

// A registry-like entry of about 1 KB.
Json entry(const std::string& id, int i) {
  Json binary = Json::object();
  for (const char* key : {"darwin-aarch64", "linux-x86_64", "windows-x86_64"}) {
    binary[key] = {{"archive", "https://example.com/releases/download/v1." + std::to_string(i) + "/" + id + "-" +
                                   key + ".tar.gz"},
                   {"cmd", "./" + id},
                   {"args", {"acp"}}};
  }
  return {{"id", id},
          {"name", "Agent " + std::to_string(i)},
          {"version", "1." + std::to_string(i) + ".0"},
          {"description", "An agent that writes code, reviews changes and answers questions about repositories."},
          {"repository", "https://example.com/" + id},
          {"authors", {"Someone", "Someone Else"}},
          {"license", "MIT"},
          {"distribution", {{"binary", binary}, {"npx", {{"package", "@example/" + id + "@1.0.0"}}}}},
          {"icon", "https://example.com/" + id + ".svg"}};
}

// A data directory holding the cache and a store with two installed agents.
const fs::path& data_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "qv-registry-bench-XXXXXX").string();
    fs::path made = ::mkdtemp(pattern.data());
    Json agents = Json::array();
    const auto& supported = qv::registry::supported_agent_ids();
    for (int i = 0; i < 1000; ++i) {
      agents.push_back(entry(i % 83 == 0 ? supported[(i / 83) % supported.size()] : "other-" + std::to_string(i), i));
    }
    Json document = {{"version", "1.0.0"}, {"fetched_at", "2026-12-01T00:00:00Z"}, {"agents", agents}};
    std::ofstream(made / "catalog-cache.json") << qv::json::dump_pretty(document);
    qv::registry::InstalledFile store;
    store.agents.push_back({.id = "kimi", .name = "Kimi", .version = "1.0"});
    store.agents.push_back({.id = "vtcode", .name = "VT", .version = "2.0"});
    (void)qv::registry::save_installed_store(made, store);
    return made;
  }();
  return dir;
}

void BM_StrictReaderParsesTheCache(benchmark::State& state) {
  const std::string text = qv::core::read_file(data_dir() / "catalog-cache.json").value();
  for (auto _ : state) {
    auto value = qv::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_StrictReaderParsesTheCache)->Unit(benchmark::kMillisecond);

void BM_BuildCatalogResponse(benchmark::State& state) {
  const qv::registry::DataDir dir = data_dir();
  std::size_t agents = 0;
  for (auto _ : state) {
    auto response = qv::registry::build_catalog_response(dir);
    agents = response->at("agents").size();
    benchmark::DoNotOptimize(response);
  }
  state.counters["agents"] = static_cast<double>(agents);
}
BENCHMARK(BM_BuildCatalogResponse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
