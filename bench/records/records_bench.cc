// Session record store and history delivery costs: persist latency by history
// length, start-up load, the newest history page, and binary frame encoding
// against zlib alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <random>

#include <boost/asio/io_context.hpp>

#include "async/runtime.h"
#include "core/log_capture.h"
#include "json/writer.h"
#include "records/binary_history.h"
#include "records/history.h"
#include "records/record_load.h"
#include "records/record_store.h"

namespace {

namespace fs = std::filesystem;
using qv::json::Json;
using namespace qv::records;

fs::path make_temp_dir() {
  std::string templ = (fs::temp_directory_path() / "qv-records-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

const char* const kWords[] = {"the",   "session", "agent", "history", "write",  "file",  "change", "tool",
                              "output", "prompt", "turn",  "record",  "folder", "quick", "value",  "line"};

std::string prose(std::mt19937& rng, size_t bytes) {
  std::string s;
  while (s.size() < bytes) {
    s += kWords[rng() % 16];
    s += rng() % 9 == 0 ? ".\n" : " ";
  }
  s.resize(bytes);
  return s;
}

// A realistic history: a prompt every 40 events, chunks of streamed text and
// occasional tool calls.
std::vector<Json> make_history(size_t n, size_t chunk_bytes = 80) {
  std::mt19937 rng(42);
  std::vector<Json> events;
  events.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Json e = Json::object();
    if (i % 40 == 0) {
      e["t"] = "user_message";
      e["session_id"] = "bench";
      e["text"] = prose(rng, 60);
    } else if (i % 13 == 0) {
      e["t"] = "tool_call";
      e["session_id"] = "bench";
      e["id"] = "call-" + std::to_string(i);
      e["args"] = Json::object({{"path", "src/file" + std::to_string(i % 50) + ".cc"}, {"limit", 200}});
    } else {
      e["t"] = "chunk";
      e["session_id"] = "bench";
      e["kind"] = "text";
      e["data"] = prose(rng, chunk_bytes);
    }
    events.push_back(std::move(e));
  }
  return events;
}

Json bench_session(size_t updated_at) {
  Json s = Json::object();
  s["id"] = "bench";
  s["agent_id"] = "codex";
  s["cwd"] = "/home/user/project";
  s["updated_at"] = updated_at;
  s["status"] = "active";
  return s;
}

// One persist of 10 new events on a history of state.range(0) events.
void BM_PersistTenNewEvents(benchmark::State& state) {
  const size_t base = static_cast<size_t>(state.range(0));
  fs::path dir = make_temp_dir();
  SessionRecordStore store(dir);
  std::vector<Json> history = make_history(base + 10);
  std::vector<Json> events(history.begin(), history.begin() + static_cast<ptrdiff_t>(base));
  store.persist_session_record_blocking(bench_session(0), events, std::nullopt);
  for (auto _ : state) {
    state.PauseTiming();
    events.resize(base);
    store.persist_session_record_blocking(bench_session(1), events, std::nullopt);  // cut back to the base
    events.insert(events.end(), history.begin() + static_cast<ptrdiff_t>(base), history.end());
    state.ResumeTiming();
    store.persist_session_record_blocking(bench_session(2), events, std::nullopt);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PersistTenNewEvents)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The same with nothing new: only the metadata file is replaced.
void BM_PersistNoNewEvents(benchmark::State& state) {
  const size_t base = static_cast<size_t>(state.range(0));
  fs::path dir = make_temp_dir();
  SessionRecordStore store(dir);
  std::vector<Json> events = make_history(base);
  store.persist_session_record_blocking(bench_session(0), events, std::nullopt);
  for (auto _ : state) store.persist_session_record_blocking(bench_session(1), events, std::nullopt);
  fs::remove_all(dir);
}
BENCHMARK(BM_PersistNoNewEvents)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The copy of the whole history that every persist keeps in memory, for
// comparison with the persist figures.
void BM_CopyHistory(benchmark::State& state) {
  std::vector<Json> events = make_history(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<Json> copy = events;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyHistory)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Start-up: 100 sessions of 10,000 events each, read one after another
// (range 0) or in parallel on a runtime's blocking pool (range 1).
void BM_Load100SessionsOf10k(benchmark::State& state) {
  fs::path dir = make_temp_dir();
  {
    SessionRecordStore store(dir);
    std::vector<Json> events = make_history(10000);
    for (int s = 0; s < 100; ++s) {
      Json session = bench_session(static_cast<size_t>(s));
      session["id"] = "session-" + std::to_string(s);
      store.persist_session_record_blocking(session, events, std::nullopt);
    }
  }
  uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir)) bytes += entry.file_size();
  std::optional<qv::async::Runtime> runtime;
  if (state.range(0) == 1) runtime.emplace();
  for (auto _ : state) {
    auto store = load_session_records(dir, runtime ? &runtime->context() : nullptr);
    benchmark::DoNotOptimize(store);
    // Freeing the store is not part of a start-up.
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_Load100SessionsOf10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// A phone's first page of a stored session of 20,000 events, read
// from its log's last turns with nothing held (range 1), against the whole
// history read back and paged (range 0).
void BM_StoredNewestPage(benchmark::State& state) {
  const size_t n = 20000;
  fs::path dir = make_temp_dir();
  SessionRecordStore(dir).persist_session_record_blocking(bench_session(0), make_history(n), std::nullopt);
  auto store = load_session_records(dir);
  store->set_hold_budget(0);
  qv::async::Runtime runtime;
  for (auto _ : state) {
    if (state.range(0) == 1) {
      auto page = runtime.block_on(store->read_history_page("bench", false, std::nullopt, 4));
      benchmark::DoNotOptimize(page);
    } else {
      auto record = store->get_session_record("bench");
      HistoryPage page = build_history_page(coalesce_history_chunks(record->events), std::nullopt, 4);
      benchmark::DoNotOptimize(page);
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_StoredNewestPage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_NewestPageOf100k(benchmark::State& state) {
  std::vector<Json> events = coalesce_history_chunks(make_history(100000));
  for (auto _ : state) {
    HistoryPage page = build_history_page(events, std::nullopt, 20);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_NewestPageOf100k)->Unit(benchmark::kMicrosecond);

// What an attach does: coalesce the whole stored history, then page it.
void BM_CoalesceAndNewestPageOf100k(benchmark::State& state) {
  std::vector<Json> events = make_history(100000);
  for (auto _ : state) {
    HistoryPage page = build_history_page(coalesce_history_chunks(events), std::nullopt, 20);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_CoalesceAndNewestPageOf100k)->Unit(benchmark::kMillisecond);

Json five_mib_payload() {
  std::vector<Json> history = make_history(20500, 200);
  Json payload = Json::object();
  payload["t"] = "session_history";
  payload["session_id"] = "bench";
  payload["history"] = Json(history);
  payload["history_start"] = 0;
  payload["history_total"] = history.size();
  payload["has_more_history"] = false;
  return payload;
}

void BM_EncodeFiveMiBHistory(benchmark::State& state) {
  const Json payload = five_mib_payload();
  const size_t raw = qv::json::dump(payload).size();
  for (auto _ : state) {
    HistoryEncoding e = encode_binary_history_frame("session_history", "bench", payload, true, 1048576, 0.85);
    if (!std::holds_alternative<BinaryHistory>(e)) state.SkipWithError("not binary");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(raw) * state.iterations());
  state.counters["raw_bytes"] = static_cast<double>(raw);
}
BENCHMARK(BM_EncodeFiveMiBHistory)->Unit(benchmark::kMillisecond);

// zlib level 6 alone on the body bytes the encoder compresses.
void BM_ZlibLevel6FiveMiB(benchmark::State& state) {
  const std::string body = qv::json::dump(five_mib_payload()["history"]);
  std::vector<Bytef> out(compressBound(static_cast<uLong>(body.size())));
  for (auto _ : state) {
    uLongf out_len = static_cast<uLongf>(out.size());
    compress2(out.data(), &out_len, reinterpret_cast<const Bytef*>(body.data()), static_cast<uLong>(body.size()), 6);
    benchmark::DoNotOptimize(out_len);
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ZlibLevel6FiveMiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
