// The strict reader against nlohmann's own parser on the same 1 MB document.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace {

// A history-like document: many small objects with texts, numbers and flags.
const std::string& document() {
  static const std::string doc = [] {
    std::mt19937 rng(42);
    qv::json::Json events = qv::json::Json::array();
    std::string out;
    for (int i = 0; out.size() < 1'000'000; ++i) {
      qv::json::Json e = qv::json::Json::object();
      e["event_index"] = i;
      e["ts"] = 1765600000000ll + i * 37;
      e["event"] = {{"t", "agent_message_chunk"},
                    {"session_id", "9b2f6c1e-4d3a-4f8e-9a71-" + std::to_string(100000000000 + i)},
                    {"text", std::string(20 + rng() % 80, static_cast<char>('a' + rng() % 26)) + "\n\"quoted\" é"},
                    {"ratio", (rng() % 10000) / 7.0},
                    {"done", (i % 3) == 0},
                    {"tags", {"x", "y", i % 5}}};
      events.push_back(std::move(e));
      if (i % 256 == 0) out = qv::json::dump(events);
    }
    return qv::json::dump(events);
  }();
  return doc;
}

void BM_StrictReader(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = qv::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StrictReader)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannOrderedParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = nlohmann::ordered_json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannOrderedParse)->Unit(benchmark::kMillisecond);

void BM_Writer(benchmark::State& state) {
  auto v = qv::json::parse(document());
  for (auto _ : state) {
    std::string s = qv::json::dump(*v);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_Writer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
