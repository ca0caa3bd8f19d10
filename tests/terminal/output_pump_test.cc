#include "terminal/output_pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "core/base64.h"
#include "core/log_capture.h"
#include "terminal/task_handle.h"
#include "terminal/terminal_fixture.h"

namespace qv::terminal {
namespace {

using testing::eventually;
using json::Json;

constexpr std::string_view kNotice65536 = "\r\n\x1b[33m[quillvane: ~65536 bytes throttled]\x1b[0m\r\n";

// One pump over a channel the test fills, with a steady clock it moves.
class PumpTest : public ::testing::Test {
 protected:
  PumpTest() {
    auto [tx, rx] = async::make_channel<outbound::WsMessage>();
    sink_rx = std::move(rx);
    outbound::replug_relay_outbound(*sink, std::move(tx));
    auto [etx, erx] = async::make_channel<PtyEvent>();
    events = std::move(etx);
    pump_rx = std::move(erx);
    // The pump may still be running on a runtime thread while the fixture's
    // members go, so the clock holds its own counter, not the fixture.
    tunables.monotonic_now = [clock = clock_ns] {
      return MonotonicClock::time_point(std::chrono::nanoseconds(clock->load()));
    };
    tunables.wall_ms = [] { return std::int64_t{1234}; };
  }
  ~PumpTest() override { handle.abort(); }

  void start() {
    handle = make_task_handle(rt.executor());
    spawn_abortable(handle, pump_terminal_output(OutputPump{"t1", sink, slot, attached, ring, 0, state,
                                                           std::move(pump_rx), tunables, handle.abort_flag()}));
  }

  void output(std::size_t n, char c = 'x') { events.send(PtyOutput{std::string(n, c)}); }

  std::vector<Json> frames() {
    while (auto m = sink_rx.try_recv()) sent.push_back(Json::parse(m->data).at("payload"));
    return sent;
  }
  bool await_frames(std::size_t n) {
    return eventually([&] { return frames().size() >= n; });
  }
  std::vector<std::uint64_t> ring_seqs() {
    return ring->with([](const OutputRing& r) {
      std::vector<std::uint64_t> out;
      for (const auto& c : r.chunks) out.push_back(c.seq);
      return out;
    });
  }
  std::vector<std::size_t> ring_sizes() {
    return ring->with([](const OutputRing& r) {
      std::vector<std::size_t> out;
      for (const auto& c : r.chunks) out.push_back(c.bytes.size());
      return out;
    });
  }
  static std::string data_of(const Json& frame) {
    return core::to_string(*core::base64_decode(frame.at("data").get<std::string>()));
  }

  async::Runtime rt;
  std::shared_ptr<outbound::RelayOutbound> sink = std::make_shared<outbound::RelayOutbound>();
  async::Receiver<outbound::WsMessage> sink_rx;
  async::Sender<PtyEvent> events;
  async::Receiver<PtyEvent> pump_rx;
  core::SharedGuarded<outbound::ClientConnection> slot = core::make_guarded(outbound::ClientConnection{"phone"});
  std::shared_ptr<std::atomic<bool>> attached = std::make_shared<std::atomic<bool>>(true);
  core::SharedGuarded<OutputRing> ring = core::make_guarded(OutputRing{});
  core::SharedGuarded<TerminalState> state = core::make_guarded(TerminalState{.id = "t1", .status = TerminalStatus::Running});
  std::shared_ptr<std::atomic<std::int64_t>> clock_ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
  TerminalTunables tunables;
  TaskHandle handle;
  std::vector<Json> sent;
};

TEST_F(PumpTest, BatchesAreCutIntoNumberedChunksOfAtMost32768Bytes) {
  // Single events, so no batch window can end inside one, however slow the machine.
  output(32768);  // more than 32767 pending: out at once
  output(100);    // a batch of its own, out when its window ends
  start();
  ASSERT_TRUE(eventually([&] { return ring_seqs().size() == 2; }));
  output(40000);  // one event, so no window can end in between: 32768 + 7232
  ASSERT_TRUE(eventually([&] { return ring_seqs().size() == 4; }));
  output(10);
  events.close();  // the stream ends with a batch pending: flushed, no exit
  ASSERT_TRUE(eventually([&] { return handle.finished(); }));
  EXPECT_EQ(ring_seqs(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ring_sizes(), (std::vector<std::size_t>{32768, 100, 32768, 7232, 10}));
  auto f = frames();
  ASSERT_EQ(f.size(), 5u);
  for (std::size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].at("seq"), i + 1);
    EXPECT_EQ(f[i].at("enc"), "base64");
    EXPECT_FALSE(f[i].contains("dropped_before_seq"));
  }
  EXPECT_EQ(f[1].dump(), R"({"t":"terminal_output","session_id":"t1","seq":2,"data":")" +
                             core::base64_encode(core::as_bytes(std::string(100, 'x'))) + R"(","enc":"base64"})");
  EXPECT_EQ(state->with([](TerminalState& s) { return s.status; }), TerminalStatus::Running);
}

TEST_F(PumpTest, WithoutAClientOutputOnlyFillsTheRingAndLeavesTheCapAlone) {
  struct Case {
    bool flag;
    std::string slot;
  };
  for (const Case& c : {Case{false, "phone"}, Case{true, ""}}) {
    attached->store(c.flag);
    slot->with([&](outbound::ClientConnection& s) { s = {c.slot}; });
    OutputPump pump{"t1", sink, slot, attached, ring, 7, state, {}, tunables, {}, {}};
    OutputRateCap cap = new_output_rate_cap(tunables.rate_cap, MonotonicClock::time_point(std::chrono::seconds(1)));
    cap.tokens = 5;  // far too few for a chunk, had it been tested
    clock_ns->fetch_add(1'000'000'000);
    std::string pending(40000, 'x');
    flush_terminal_output(pump, cap, pending);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(pump.seq, 9u);
    EXPECT_EQ(ring_sizes(), (std::vector<std::size_t>{32768, 7232}));
    EXPECT_EQ(ring_seqs(), (std::vector<std::uint64_t>{8, 9}));
    EXPECT_EQ(cap.tokens, 5);
    EXPECT_EQ(cap.last_refill, MonotonicClock::time_point(std::chrono::seconds(1)));
    EXPECT_EQ(cap.bytes_sent + cap.bytes_dropped + cap.batches_sent + cap.pending_dropped_bytes, 0u);
    EXPECT_FALSE(cap.dropped_before_seq);
    EXPECT_TRUE(frames().empty());
    ring = core::make_guarded(OutputRing{});
  }
}

TEST_F(PumpTest, TheCapDropsLiveFramesKeepsThemInTheRingAndReportsThemOnTheNextFrame) {
  core::log::LogCapture logs("warn");
  for (int i = 0; i < 34; ++i) output(32768, static_cast<char>('a' + i % 26));  // the clock stands still
  start();
  ASSERT_TRUE(eventually([&] { return ring_seqs().size() == 34; }));
  ASSERT_TRUE(await_frames(32));
  EXPECT_EQ(frames().size(), 32u);  // 33 and 34 dropped: the bucket held exactly 1 MiB
  auto warnings = [&] {
    int n = 0;
    for (const auto& l : logs.lines()) n += l.find("terminal output throttled (attached-path rate cap)") != std::string::npos;
    return n;
  };
  EXPECT_EQ(warnings(), 1);

  // 62.5 ms of refill buys exactly one full chunk.
  clock_ns->fetch_add(62'500'000);
  output(32768, '!');
  ASSERT_TRUE(await_frames(33));
  const Json next = frames()[32];
  EXPECT_EQ(next.at("seq"), 35);
  EXPECT_EQ(next.at("dropped_before_seq"), 33);
  EXPECT_EQ(data_of(next), std::string(kNotice65536) + std::string(32768, '!'));
  EXPECT_EQ(throttle_notice(65536), kNotice65536);

  // A later frame carries neither the notice nor the gap; further drops log nothing.
  clock_ns->fetch_add(62'500'000);
  output(32768, '?');
  ASSERT_TRUE(await_frames(34));
  EXPECT_FALSE(frames()[33].contains("dropped_before_seq"));
  EXPECT_EQ(data_of(frames()[33]), std::string(32768, '?'));
  output(32768);
  output(32768);
  ASSERT_TRUE(eventually([&] { return ring_seqs().back() == 38; }));
  EXPECT_EQ(warnings(), 1);
}

TEST_F(PumpTest, TheExitIsRecordedWithTheNextSeqAndToldToTheAttachedClient) {
  struct Case {
    std::optional<std::int32_t> code;
    std::optional<std::string> signal;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, R"({"t":"terminal_exit","session_id":"t1","seq":2,"exit_code":0})"},
      {std::nullopt, std::nullopt, R"({"t":"terminal_exit","session_id":"t1","seq":2})"},
      {static_cast<std::int32_t>(0x80000001u), "SIGX", R"({"t":"terminal_exit","session_id":"t1","seq":2,"exit_code":-2147483647,"signal":"SIGX"})"},
  };
  for (const auto& c : cases) {
    core::log::LogCapture logs("info");
    output(5);
    events.send(PtyExit{c.code, c.signal});
    start();
    ASSERT_TRUE(eventually([&] { return handle.finished(); }));
    auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].dump(), c.expected);
    auto s = state->with([](TerminalState& st) { return st; });
    EXPECT_EQ(s.status, TerminalStatus::Exited);
    EXPECT_EQ(s.exit_code, c.code);
    EXPECT_EQ(s.signal, c.signal);
    EXPECT_EQ(s.updated_at, 1234);
    EXPECT_TRUE(logs.contains("terminal exited (retained for list)"));
    EXPECT_TRUE(logs.contains("bytes_read=5"));
    EXPECT_TRUE(logs.contains("bytes_sent=5"));
    EXPECT_TRUE(logs.contains("batches_sent=1"));
    EXPECT_TRUE(logs.contains("ring_evictions=0"));

    auto [etx, erx] = async::make_channel<PtyEvent>();
    events = std::move(etx);
    pump_rx = std::move(erx);
    ring = core::make_guarded(OutputRing{});
    sent.clear();
  }
}

TEST_F(PumpTest, AnAbortedPumpSendsNothingMore) {
  start();
  output(10);
  ASSERT_TRUE(await_frames(1));
  handle.abort();
  ASSERT_TRUE(eventually([&] { return handle.finished(); }));
  output(10);
  events.send(PtyExit{0, {}});
  EXPECT_EQ(frames().size(), 1u);
  EXPECT_EQ(state->with([](TerminalState& s) { return s.status; }), TerminalStatus::Running);
}

}  // namespace
}  // namespace qv::terminal
