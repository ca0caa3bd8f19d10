// Throughput of the outbound sink (messages per second, 1 and 8 producers,
// small and 16 KiB payloads) and of chunk coalescing (pieces per second, on
// its own and through the session update callback).
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "async/runtime.h"
#include "bridge/session_client.h"
#include "outbound/chunk_coalescer.h"
#include "outbound/daemon_message.h"
#include "outbound/relay_outbound.h"

namespace qv::outbound {
namespace {

using json::Json;

// A sink plugged into a channel that a background thread keeps draining, as
// the relay connection's writer would.
class DrainedSink {
 public:
  DrainedSink() {
    auto [tx, rx] = async::make_channel<WsMessage>();
    replug_relay_outbound(*sink, std::move(tx));
    drainer_ = std::thread([this, rx = std::move(rx)]() mutable {
      while (!stop_.load(std::memory_order_relaxed)) {
        bool any = false;
        while (auto m = rx.try_recv()) {
          benchmark::DoNotOptimize(m->data.data());
          any = true;
        }
        if (!any) std::this_thread::yield();
      }
    });
  }
  ~DrainedSink() {
    stop_ = true;
    drainer_.join();
  }

  std::shared_ptr<RelayOutbound> sink = std::make_shared<RelayOutbound>();

 private:
  std::atomic<bool> stop_{false};
  std::thread drainer_;
};

DrainedSink& shared_sink() {
  static DrainedSink s;
  return s;
}

void BM_SendDaemonMessage(benchmark::State& state) {
  auto& sink = *shared_sink().sink;
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  const ClientConnection target{"client-" + std::to_string(state.thread_index())};
  for (auto _ : state) {
    Json payload = Json::object();
    payload["t"] = "terminal_output";
    payload["session_id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    payload["data"] = data;
    send_daemon_message(sink, target, std::move(payload));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendDaemonMessage)->Arg(200)->Arg(16384)->Threads(1)->Threads(8)->UseRealTime();

void BM_CoalesceChunk(benchmark::State& state) {
  auto& sink = *shared_sink().sink;
  ChunkCoalescer coalescer;
  Json piece = Json::object();
  piece["t"] = "chunk";
  piece["session_id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  piece["kind"] = "text";
  piece["data"] = std::string(static_cast<std::size_t>(state.range(0)), 'y');
  const ClientConnection target{"c1"};
  for (auto _ : state) coalesce_chunk(coalescer, sink, target, piece);
  flush_pending_chunk(coalescer, sink);
  state.SetItemsProcessed(state.iterations());
  state.counters["frames_out"] = static_cast<double>(coalescer.frames_out);
}
BENCHMARK(BM_CoalesceChunk)->Arg(4)->Arg(64);

std::shared_ptr<bridge::SessionAcpClient> bench_client() {
  auto history = std::make_shared<bridge::HistoryLog>();
  history->reply_target()->value.claim(ClientConnection{"c1"}, 0);
  return std::make_shared<bridge::SessionAcpClient>(bridge::SessionAcpClient{
      "s1", shared_sink().sink, std::make_shared<bridge::PermissionRegistry>(),
      std::make_shared<bridge::Locked<acp::AgentSurface>>(), std::move(history),
      std::make_shared<std::atomic<std::uint64_t>>(0)});
}

const Json& text_update() {
  static const Json params = Json::parse(
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"tok "}}})");
  return params;
}

// The update callback alone, one notification per call: history append and
// coalescing under the session's awaitable locks; 1000 text updates per
// iteration, their parameters made beforehand (the reader's parse).
void BM_SessionUpdateTextChunks(benchmark::State& state) {
  async::Runtime runtime(async::RuntimeOptions{2, 2});
  auto client = bench_client();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Json> updates(1000, text_update());
    state.ResumeTiming();
    runtime.block_on([&]() -> async::Task<void> {
      for (Json& params : updates) co_await bridge::handle_session_update(client, std::move(params));
    }());
    state.PauseTiming();
    client->history->events.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SessionUpdateTextChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same as the connection hands them over: the notifications of one read
// (400 of this size fit in one 64 KiB read) in one call.
void BM_SessionUpdateTextChunkBatches(benchmark::State& state) {
  constexpr int kBatch = 400;
  async::Runtime runtime(async::RuntimeOptions{2, 2});
  auto client = bench_client();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Json> batch(kBatch, text_update());
    state.ResumeTiming();
    runtime.block_on(bridge::handle_session_updates(client, std::move(batch)));
    state.PauseTiming();
    client->history->events.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SessionUpdateTextChunkBatches)->UseRealTime();

}  // namespace
}  // namespace qv::outbound

BENCHMARK_MAIN();
