// Terminals under load, on real ptys:
//   PumpVsRawRead  `cat` of 256 MiB through the whole output path (cap
//                  lifted) against a plain read loop of a pty, same run,
//                  best of five interleaved rounds each;
//   YesAtDefaultCap  `yes` for 10 s (and 40 s) with the client attached:
//                  bytes the cap let through, the ring's bounds, RSS growth;
//   EchoLatency    a key typed into `cat` until its echo reaches the sink;
//   HundredTerminals 99 detached `yes` floods beside one `cat`: the echo
//                  latency of that one, and RSS per terminal with full rings.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "async/runtime.h"
#include "core/base64.h"
#include "core/bytes.h"
#include "json/json.h"
#include "outbound/daemon_message.h"
#include "outbound/relay_outbound.h"
#include "platform/pty.h"
#include "proc/spawn.h"
#include "terminal/shutdown.h"
#include "terminal/terminal_manager.h"
#include "terminal/terminal_ops.h"
#include "terminal/terminal_start.h"

namespace qv::terminal {
namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds of this process (every thread) so far.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The sink's receiving end, drained by a thread that keeps, per client and
// terminal, the decoded output bytes, the frames and whether the exit came.
class CapturingSink {
 public:
  explicit CapturingSink(bool decode) : decode_(decode) {
    auto [tx, rx] = async::make_channel<outbound::WsMessage>();
    outbound::replug_relay_outbound(*sink, std::move(tx));
    // A reader that sleeps until a message comes, as a connection's writer does.
    async::spawn(io_.get_executor(), [](CapturingSink* self, async::Receiver<outbound::WsMessage> rx) -> async::Task<void> {
      while (auto m = co_await rx.recv()) self->take(m->data);
    }(this, std::move(rx)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CapturingSink() {
    sink->unplug();  // the reader sees the end
    thread_.join();
  }

  std::shared_ptr<outbound::RelayOutbound> sink = std::make_shared<outbound::RelayOutbound>();
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> base64_chars{0};
  std::atomic<std::uint64_t> decoded_bytes{0};
  std::atomic<std::uint64_t> notice_bytes{0};
  std::atomic<bool> exited{false};
  std::atomic<Clock::rep> last_frame_at{0};
  std::atomic<Clock::rep> first_frame_at{0};
  std::atomic<bool> drained{false};

  // Returns once every message queued before the call has been taken.
  void drain() {
    drained = false;
    json::Json marker = json::Json::object();
    marker["t"] = "bench_drained";
    outbound::send_daemon_message(*sink, {"bench"}, std::move(marker));
    while (!drained) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  void take(const std::string& text) {
    if (text.find("\"bench_drained\"") != std::string::npos) {
      drained = true;
      return;
    }
    if (text.find("\"terminal_exit\"") != std::string::npos) exited = true;
    auto data = text.find("\"data\":\"");
    if (data == std::string::npos) return;
    data += 8;
    const auto end = text.find('"', data);
    base64_chars += end - data;
    if (decode_) {
      auto bytes = core::base64_decode(std::string_view(text).substr(data, end - data));
      std::string_view view = core::as_chars(*bytes);
      decoded_bytes += view.size();
      if (view.starts_with("\r\n\x1b[33m[quillvane: ~")) notice_bytes += view.find("\x1b[0m\r\n") + 6;
    }
    last_frame_at = Clock::now().time_since_epoch().count();
    if (frames == 0) first_frame_at = last_frame_at.load();
    ++frames;
  }

  bool decode_;
  boost::asio::io_context io_;
  std::thread thread_;
};

struct Terminals {
  explicit Terminals(std::shared_ptr<outbound::RelayOutbound> sink, TerminalTunables tunables)
      : home(std::filesystem::temp_directory_path() / ("qv-terminal-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(home);
    manager = new_terminal_manager(std::move(sink), 86400000,
                                   {.data_dir = home / ".quillvane", .executor = rt.executor(), .tunables = tunables});
  }
  ~Terminals() {
    rt.block_on(shutdown_all_terminals(*manager));
    std::filesystem::remove_all(home);
  }
  void start(const std::string& client, const std::string& id, std::vector<std::string> argv) {
    TerminalStartRequest request;
    request.session_id = id;
    request.cwd = home.string();
    request.command = argv.front();
    request.args.assign(argv.begin() + 1, argv.end());
    rt.block_on(start_terminal(*manager, std::move(request), {client}));
  }

  async::Runtime rt;
  std::filesystem::path home;
  std::shared_ptr<TerminalManager> manager;
};

// Polls with a fine step (for latencies) or a coarse one (for long runs,
// where polling would add to the process CPU being measured).
void wait_until(const std::function<bool()>& done,
                std::chrono::microseconds step = std::chrono::microseconds(100)) {
  while (!done()) std::this_thread::sleep_for(step);
}

const std::filesystem::path& big_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("qv-terminal-bench-256m-" + std::to_string(::getpid()));
    std::string line;
    for (int i = 0; i < 79; ++i) line.push_back(static_cast<char>('a' + i % 26));
    line.push_back('\n');
    std::string block;
    while (block.size() < (1 << 20)) block += line;
    block.resize(1 << 20);
    std::ofstream out(p, std::ios::binary);
    for (int i = 0; i < 256; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return p;
  }();
  return path;
}

// `cat` of the file on a fresh pty, read by a plain blocking loop.
double raw_read_mib_per_s(std::uint64_t& bytes, double& cpu) {
  const double cpu0 = process_cpu_seconds();
  auto pty = platform::open_pty(24, 80);
  proc::Command cat;
  cat.argv = {"cat", big_file().string()};
  cat.terminal = pty->slave.get();
  const auto t0 = Clock::now();
  auto child = proc::spawn_process(cat);
  pty->slave.reset();
  char buffer[8192];
  bytes = 0;
  while (true) {
    ssize_t n = ::read(pty->master.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    bytes += static_cast<std::uint64_t>(n);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  cpu = process_cpu_seconds() - cpu0;
  proc::wait_blocking(child->pid);
  return bytes / 1048576.0 / seconds;
}

double pump_mib_per_s(std::uint64_t& bytes, double& cpu) {
  CapturingSink capture(false);
  TerminalTunables tunables;
  tunables.rate_cap = {.capacity = 1e18, .refill_per_second = 1e18};
  Terminals terminals(capture.sink, tunables);
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  terminals.start("phone", "cat", {"cat", big_file().string()});
  wait_until([&] { return capture.exited.load(); }, std::chrono::milliseconds(5));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  cpu = process_cpu_seconds() - cpu0;
  bytes = capture.base64_chars / 4 * 3;
  return bytes / 1048576.0 / seconds;
}


void BM_PumpVsRawRead(benchmark::State& state) {
  for (auto _ : state) {
    // Interleaved rounds, best of each: the machine's other load hits both.
    std::uint64_t raw_bytes = 0;
    std::uint64_t pump_bytes = 0;
    double raw = 0;
    double pump = 0;
    double raw_cpu = 1e9;
    double pump_cpu = 1e9;
    for (int round = 0; round < 5; ++round) {
      double cpu = 0;
      raw = std::max(raw, raw_read_mib_per_s(raw_bytes, cpu));
      raw_cpu = std::min(raw_cpu, cpu);
      pump = std::max(pump, pump_mib_per_s(pump_bytes, cpu));
      pump_cpu = std::min(pump_cpu, cpu);
    }
    // This process's CPU for the 256 MiB (the reading side; `cat` not counted).
    state.counters["raw_cpu_s"] = raw_cpu;
    state.counters["pump_cpu_s"] = pump_cpu;
    state.counters["raw_MiB_per_s"] = raw;
    state.counters["pump_MiB_per_s"] = pump;
    state.counters["ratio"] = pump / raw;
    state.counters["raw_MiB"] = raw_bytes / 1048576.0;
    state.counters["pump_MiB"] = pump_bytes / 1048576.0;
  }
  std::filesystem::remove(big_file());
}
BENCHMARK(BM_PumpVsRawRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_YesAtDefaultCap(benchmark::State& state) {
  const auto seconds = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    CapturingSink capture(true);
    Terminals terminals(capture.sink, {});
    const double rss_before = rss_mib();
    const auto t0 = Clock::now();
    terminals.start("phone", "yes", {"yes"});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double rss_early = rss_mib();
    std::this_thread::sleep_until(t0 + seconds / 2);
    const double rss_mid = rss_mib();
    std::this_thread::sleep_until(t0 + seconds);
    const double rss_late = rss_mib();
    auto ring = terminals.rt.block_on([&]() -> async::Task<OutputRing> {
      auto guard = co_await terminals.manager->registry->mutex.lock();
      co_return terminals.manager->registry->map.at("yes").ring->with([](OutputRing& r) { return r; });
    }());
    const auto stopped_at = Clock::now();
    terminals.rt.block_on(stop_terminal(*terminals.manager, {"phone"}, "yes"));
    capture.drain();
    const double sent = static_cast<double>(capture.decoded_bytes - capture.notice_bytes);
    const double expected = 1048576.0 + 524288.0 * static_cast<double>(seconds.count());
    // The same, over the time the terminal actually streamed (first frame to stop).
    const double streamed_s =
        std::chrono::duration<double>(stopped_at - Clock::time_point(Clock::duration(capture.first_frame_at.load())))
            .count();
    state.counters["sent_vs_streamed_time"] = sent / (1048576.0 + 524288.0 * streamed_s);
    state.counters["sent_MiB"] = sent / 1048576.0;
    state.counters["expected_MiB"] = expected / 1048576.0;
    state.counters["sent_vs_expected"] = sent / expected;
    state.counters["ring_chunks"] = static_cast<double>(ring.chunks.size());
    state.counters["ring_MiB"] = ring.total_bytes / 1048576.0;
    state.counters["rss_growth_to_2s_MiB"] = rss_early - rss_before;
    state.counters["rss_growth_2s_to_half_MiB"] = rss_mid - rss_early;
    state.counters["rss_growth_half_to_end_MiB"] = rss_late - rss_mid;
  }
}
// 10 s as asked; 40 s shows where the memory settles.
BENCHMARK(BM_YesAtDefaultCap)->Arg(10)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Types one key at a time into `cat` and waits for its echo frame.
std::vector<double> echo_latencies_ms(Terminals& terminals, CapturingSink& capture, const std::string& id, int n) {
  std::vector<double> samples;
  const std::string key = core::base64_encode(core::as_bytes("k"));
  const std::string enter = core::base64_encode(core::as_bytes("\r"));
  for (int i = 0; i < n; ++i) {
    if (i % 64 == 63) {
      const auto before = capture.frames.load();
      terminals.rt.block_on(write_terminal_input(*terminals.manager, id, enter));
      wait_until([&] { return capture.frames.load() > before; });
      std::this_thread::sleep_for(std::chrono::milliseconds(40));  // cat's own line comes too
    }
    const auto before = capture.frames.load();
    const auto t0 = Clock::now();
    terminals.rt.block_on(write_terminal_input(*terminals.manager, id, key));
    wait_until([&] { return capture.frames.load() > before; });
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void BM_EchoLatency(benchmark::State& state) {
  for (auto _ : state) {
    CapturingSink capture(false);
    Terminals terminals(capture.sink, {});
    terminals.start("phone", "cat", {"cat"});
    auto samples = echo_latencies_ms(terminals, capture, "cat", 300);
    state.counters["p50_ms"] = percentile(samples, 0.50);
    state.counters["p99_ms"] = percentile(samples, 0.99);
    state.counters["max_ms"] = samples.back();
  }
}
BENCHMARK(BM_EchoLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HundredTerminals(benchmark::State& state) {
  for (auto _ : state) {
    CapturingSink capture(false);
    TerminalTunables tunables;
    tunables.max_live = 100;  // the product allows 5
    Terminals terminals(capture.sink, tunables);
    const double rss_before = rss_mib();
    for (int i = 0; i < 99; ++i) terminals.start("flood", "yes-" + std::to_string(i), {"yes"});
    terminals.rt.block_on(detach_terminal_client(*terminals.manager, "flood"));
    terminals.start("phone", "cat", {"cat"});
    // Until every ring is full (64 chunks of 32 KiB make 2 MiB).
    auto full_rings = [&] {
      return terminals.rt.block_on([&]() -> async::Task<int> {
        int full = 0;
        auto guard = co_await terminals.manager->registry->mutex.lock();
        for (auto& [id, s] : terminals.manager->registry->map) {
          full += s.ring->with([](OutputRing& r) { return r.total_bytes > 2000000; });
        }
        co_return full;
      }());
    };
    wait_until([&] { return full_rings() == 99; }, std::chrono::milliseconds(100));
    const double rss_full = rss_mib();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double rss_full5 = rss_mib();
    state.counters["rss_full_MiB"] = rss_full - rss_before;
    state.counters["rss_full_plus5s_MiB"] = rss_full5 - rss_before;
    auto samples = echo_latencies_ms(terminals, capture, "cat", 200);
    const double rss_after = rss_mib();
    state.counters["echo_p50_ms"] = percentile(samples, 0.50);
    state.counters["echo_p99_ms"] = percentile(samples, 0.99);
    state.counters["rss_per_terminal_MiB"] = (rss_after - rss_before) / 100.0;
  }
}
BENCHMARK(BM_HundredTerminals)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::terminal

BENCHMARK_MAIN();
