// Agent output to client frames, end to end: a replay agent writes N
// prepared "agent_message_chunk" lines into its standard output at once; the
// connection reads and parses them, the session's update callback records
// each piece and coalesces the text, and "chunk" frames land in the sink.
// Timed from the prompt request to its answer and the final flush; the
// agent's start, initialize and session/new are not timed. A second form
// also writes the turn's record periodically, as the daemon does; a third
// has the SDK test agent stream its chunks instead.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "acp/agent_process.h"
#include "acp/command_text.h"
#include "acp/protocol.h"
#include "async/runtime.h"
#include "bridge/session_client.h"
#include "json/reader.h"
#include "outbound/chunk_coalescer.h"
#include "outbound/relay_outbound.h"
#include "records/record_store.h"
#include "session/launches.h"
#include "session/session_record.h"

namespace {

using namespace qv;
using json::Json;
namespace asio = boost::asio;

// Drains the sink on its own thread, as the relay writer would, and keeps
// the count of "chunk" frames and of their text bytes.
class CountingSink {
 public:
  CountingSink() {
    auto [tx, rx] = async::make_channel<outbound::WsMessage>();
    outbound::replug_relay_outbound(*sink, std::move(tx));
    // It waits on the channel, as the relay writer does: frames are few (one
    // per 16 KiB of text), so the drainer costs next to nothing while the
    // chunks flow.
    drainer_ = std::thread([this, rx = std::move(rx)]() mutable {
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> async::Task<void> {
            for (;;) {
              std::optional<outbound::WsMessage> m = co_await rx.recv();
              if (!m) break;
              auto envelope = json::parse(m->data);
              if (envelope && (*envelope)["payload"].value("t", "") == "chunk") {
                bytes_ += (*envelope)["payload"]["data"].get_ref<const std::string&>().size();
                frames_ += 1;
              }
            }
          },
          asio::detached);
      io.run();
    });
  }
  ~CountingSink() {
    // Unplugging drops the only sender: the drainer's wait ends.
    outbound::unplug_relay_outbound(*sink);
    drainer_.join();
  }

  // Waits until `expected` text bytes went out.
  void wait_for_bytes(std::uint64_t expected) const {
    while (bytes_.load() < expected) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::uint64_t frames() const { return frames_.load(); }

  std::shared_ptr<outbound::RelayOutbound> sink = std::make_shared<outbound::RelayOutbound>();

 private:
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::thread drainer_;
};

// CPU seconds used so far by this process (every thread of the client; the
// agent is another process).
double process_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string replay_command(int chunks) {
  return "/usr/bin/python3 '" + std::string(QV_SOURCE_DIR) + "/bench/acp/replay_agent.py' " + std::to_string(chunks);
}

// The SDK test agent streaming "tok " chunks, as in the probe benchmark (bench/acp), whose run
// with it is the agent's own time.
std::string sdk_agent_command(int chunks) {
  return "QV_AGENT_CHUNKS=" + std::to_string(chunks) + " node '" + std::string(QV_SOURCE_DIR) +
         "/tests/agents/scripted_agent.mjs' stream";
}

// With `persist_ms` > 0 a session record store in a fresh folder takes the
// history as the daemon's driver gives it during a turn: every `persist_ms`,
// the events that are new since the last write.
void run_chunks_to_frames(benchmark::State& state, int chunks, int persist_ms,
                          const std::string& command) {
  async::Runtime runtime;
  CountingSink counting;
  std::uint64_t sent_bytes = 0;
  double cpu_seconds = 0;
  double stored_share = 0;
  for (auto _ : state) {
    auto history = std::make_shared<bridge::HistoryLog>();
    history->reply_target()->value.claim(outbound::ClientConnection{"c1"}, 0);
    auto client = std::make_shared<bridge::SessionAcpClient>(bridge::SessionAcpClient{
        "s1", counting.sink, std::make_shared<bridge::PermissionRegistry>(),
        std::make_shared<bridge::Locked<acp::AgentSurface>>(), history,
        std::make_shared<std::atomic<std::uint64_t>>(0)});
    char folder_template[] = "/tmp/qv-stream-bench-XXXXXX";
    const char* folder = persist_ms > 0 ? ::mkdtemp(folder_template) : nullptr;
    std::shared_ptr<records::SessionRecordStore> store;
    std::shared_ptr<session::LiveSessionMap> live_sessions;
    std::shared_ptr<session::LiveRecordWriter> writer;
    if (folder != nullptr) {
      store = std::make_shared<records::SessionRecordStore>(folder);
      session::SessionState shared{std::make_shared<std::atomic<bool>>(true), client->last_activity_ms, history,
                                   client->agent_surface, std::make_shared<bridge::Locked<session::TurnState>>()};
      // The session's one launch, as the daemon registers it: only it writes the record.
      live_sessions = std::make_shared<session::LiveSessionMap>();
      auto launch = session::register_launch(*live_sessions, "s1");
      writer = std::make_shared<session::LiveRecordWriter>(session::SessionIdentity{"s1", "agent", "/tmp", 0},
                                                           shared, 0, live_sessions, std::move(launch));
    }
    auto parsed = acp::parse_agent_command(command);
    auto agent = acp::AgentProcess::start(runtime.executor(), acp::probe_agent_command(*parsed), acp::StderrSink::discard);
    if (!agent) {
      state.SkipWithError("agent did not start");
      break;
    }
    acp::Connection& conn = (*agent)->connection();
    bridge::register_session_client(conn, client);
    double seconds = 0;
    double cpu_at_begin = 0;
    bool ok = false;
    runtime.block_on([&]() -> async::Task<void> {
      auto main = [&]() -> async::Task<void> {
        co_await conn.request("initialize", acp::initialize_request_json(acp::kProtocolVersion));
        auto created = co_await conn.request("session/new", acp::new_session_request_json("/tmp"));
        if (!created) co_return;
        if (writer) co_await writer->set_acp_session_id("bench");
        auto begin = std::chrono::steady_clock::now();
        cpu_at_begin = process_cpu_seconds();
        std::optional<session::TurnPersister> ticker;
        if (writer) ticker.emplace(runtime.executor(), writer, store, std::chrono::milliseconds(persist_ms));
        auto done = co_await conn.request("session/prompt",
                                          acp::text_prompt_request_json((*created)["sessionId"].get<std::string>(), "go"));
        // As the driver does: the turn ends without waiting for a write under way.
        if (ticker) ticker->stop();
        co_await history->flush(*client->outbound);
        counting.wait_for_bytes(sent_bytes + 4u * static_cast<std::uint64_t>(chunks));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        ok = done.has_value();
        // The CPU time includes the last write's.
        if (ticker) co_await ticker->ended();
        cpu_seconds += process_cpu_seconds() - cpu_at_begin;
      };
      co_await conn.run(main());
      co_await (*agent)->stop();
    }());
    if (store) {
      stored_share += static_cast<double>(store->persisted_events("s1")) / chunks;
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
    if (!ok) {
      state.SkipWithError("the prompt failed");
      break;
    }
    sent_bytes += 4u * static_cast<std::uint64_t>(chunks);
    if (history->events.size() != static_cast<std::size_t>(chunks)) {
      state.SkipWithError("history is short");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["chunks_per_second"] =
      benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsIterationInvariantRate);
  // On a busy machine the wall time holds other programs' turns; the
  // client's own CPU time per chunk does not.
  if (cpu_seconds > 0) {
    state.counters["chunks_per_cpu_second"] =
        static_cast<double>(chunks) * static_cast<double>(state.iterations()) / cpu_seconds;
  }
  state.counters["frames"] = static_cast<double>(counting.frames());
  // How much of each turn the periodic writes had brought to the disk when it ended.
  if (persist_ms > 0 && state.iterations() > 0) {
    state.counters["stored_share"] = stored_share / static_cast<double>(state.iterations());
  }
}

void BM_AgentChunksToFrames(benchmark::State& state) {
  const int chunks = static_cast<int>(state.range(0));
  run_chunks_to_frames(state, chunks, 0, replay_command(chunks));
}
BENCHMARK(BM_AgentChunksToFrames)->Arg(200000)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// A turn of the SDK agent's 20,000 chunks, to set beside the agent's own
// time (BM_ProbeSdkAgent).
void BM_SdkAgentChunksToFrames(benchmark::State& state) {
  const int chunks = static_cast<int>(state.range(0));
  run_chunks_to_frames(state, chunks, 0, sdk_agent_command(chunks));
}
BENCHMARK(BM_SdkAgentChunksToFrames)->Arg(20000)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

// The same stream while the turn's record is written every 1000 ms (the
// daemon's default; a million chunks, so the turn lasts long enough for
// writes, beside the same million without them) and every 100 ms.
void BM_AgentChunksToFramesWithTurnWrites(benchmark::State& state) {
  const int chunks = static_cast<int>(state.range(0));
  run_chunks_to_frames(state, chunks, static_cast<int>(state.range(1)), replay_command(chunks));
}
BENCHMARK(BM_AgentChunksToFramesWithTurnWrites)
    ->Args({1000000, 0})
    ->Args({1000000, 1000})
    ->Args({200000, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
