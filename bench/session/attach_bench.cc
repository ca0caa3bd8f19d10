// Attach latency: the newest page of a long live history, from the lock-held
// copy through coalescing, paging and encoding to the message in the sink.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "async/channel.h"
#include "async/runtime.h"
#include "outbound/relay_outbound.h"
#include "session/history_delivery.h"
#include "session/session_manager.h"

namespace {

using qv::json::Json;
namespace session = qv::session;

// One turn of a coding conversation, raw as the driver records it: the
// prompt, streamed text, a tool call with a large output, a diff, the end.
void append_turn(std::vector<Json>& events, int turn, std::size_t limit) {
  auto push = [&](Json e) {
    if (events.size() < limit) events.push_back(std::move(e));
  };
  push(Json{{"t", "user_message"}, {"session_id", "s1"}, {"text", "please change file " + std::to_string(turn)}});
  for (int i = 0; i < 38; ++i) {
    push(Json{{"t", "chunk"}, {"session_id", "s1"}, {"kind", "text"}, {"data", std::string(100, 'a' + i % 26)}});
  }
  push(Json{{"t", "tool_call"}, {"session_id", "s1"}, {"tool_call_id", std::to_string(turn)}, {"title", "edit"},
            {"args", Json{{"path", "src/file.cc"}}}});
  push(Json{{"t", "tool_call_update"}, {"session_id", "s1"}, {"tool_call_id", std::to_string(turn)},
            {"status", "completed"}, {"output", std::string(6000, 'o')}});
  push(Json{{"t", "chunk"}, {"session_id", "s1"}, {"kind", "thought"}, {"data", "done"}});
  push(Json{{"t", "diff"}, {"session_id", "s1"}, {"path", "src/file.cc"}, {"old", std::string(2000, 'x')},
            {"new", std::string(2100, 'y')}});
  push(Json{{"t", "chunk"}, {"session_id", "s1"}, {"kind", "text"}, {"data", "Changed the file."}});
  push(Json{{"t", "turn_done"}, {"session_id", "s1"}, {"started_at", 1}, {"finished_at", 2}, {"duration_ms", 1}});
}

struct Bench {
  qv::async::Runtime rt;
  std::shared_ptr<qv::outbound::RelayOutbound> sink = std::make_shared<qv::outbound::RelayOutbound>();
  qv::async::Receiver<qv::outbound::WsMessage> rx;
  std::shared_ptr<session::SessionManager> manager;

  explicit Bench(std::size_t events) {
    auto [tx, receiver] = qv::async::make_channel<qv::outbound::WsMessage>();
    rx = std::move(receiver);
    qv::outbound::replug_relay_outbound(*sink, std::move(tx));
    manager = session::new_session_manager(sink, 0, rt.executor());
    session::LiveSession s;
    s.agent_id = "agent";
    s.cwd = "/tmp";
    s.persist = std::make_shared<std::atomic<bool>>(true);
    s.turn_state = session::make_locked<session::TurnState>();
    s.history_log = std::make_shared<qv::bridge::HistoryLog>();
    for (int turn = 0; s.history_log->events.size() < events; ++turn) append_turn(s.history_log->events, turn, events);
    s.agent_surface = session::make_locked<qv::acp::AgentSurface>();
    s.reply_target = s.history_log->reply_target();
    s.reply_target->value = {"c1"};
    s.last_activity_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    manager->live_sessions->sessions.emplace("s1", std::move(s));
  }

  // One attach; returns the reply's size on the wire.
  std::size_t attach(bool binary, std::optional<std::uint32_t> thinning) {
    rt.block_on(session::attach_session(*manager, {"c1"}, "s1", binary, thinning));
    auto message = rx.try_recv();
    return message ? message->data.size() : 0;
  }
};

void run(benchmark::State& state, bool thin) {
  const auto events = static_cast<std::size_t>(state.range(0));
  // Where a binary frame pays: a frame for any page of 16 KiB or more.
  if (state.range(1)) ::setenv("QUILLVANE_HISTORY_BINARY_GZIP_MIN_BYTES", "16384", 1);
  Bench bench(events);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = bench.attach(true, thin ? std::optional<std::uint32_t>(1) : std::nullopt);
  ::unsetenv("QUILLVANE_HISTORY_BINARY_GZIP_MIN_BYTES");
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.SetLabel(state.range(1) ? "binary frame" : "default thresholds");
}

void BM_AttachNewestPage(benchmark::State& state) { run(state, false); }
void BM_AttachNewestPageThinned(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_AttachNewestPage)
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachNewestPageThinned)->Args({10000, 1})->Args({100000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The manager loads records from the data folder under HOME: an empty one.
  auto home = std::filesystem::temp_directory_path() / ("qv-attach-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
