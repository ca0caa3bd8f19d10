// The blocking pool while one device floods it: how long another device's
// job, or the daemon's own (a turn's end, a record write), takes from being
// queued to its end. The flood keeps four jobs a thread queued, each holding
// its thread 20 ms (a large folder listed, say), and queues one again as
// each ends.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "async/blocking.h"

namespace qv::async {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Flood {
 public:
  Flood(asio::execution_context& ctx, std::size_t jobs) : ctx_(ctx) {
    for (std::size_t i = 0; i < jobs; ++i) queue_one();
  }
  ~Flood() {
    running_ = false;
    while (in_flight_ > 0) std::this_thread::sleep_for(1ms);
  }

 private:
  void queue_one() {
    ++in_flight_;
    post_blocking(ctx_, Share{"flooding device"}, [this] {
      std::this_thread::sleep_for(20ms);
      if (running_) queue_one();
      --in_flight_;
    });
  }

  asio::execution_context& ctx_;
  std::atomic<bool> running_{true};
  std::atomic<int> in_flight_{0};
};

// Args: the pool's threads; 0 for another device's job, 1 for the daemon's;
// 0 for the job alone, 1 while the flood runs.
void BM_JobWhileAnotherDeviceFloods(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const Share share = state.range(1) == 0 ? Share{"another device"} : Share::daemon();
  asio::io_context ctx;
  install_blocking_pool(ctx, threads);
  std::vector<double> waits_ms;
  {
    Flood flood(ctx, state.range(2) ? 4 * threads : 0);
    std::this_thread::sleep_for(100ms);  // the pool full and its queue long
    for (auto _ : state) {
      std::promise<void> done;
      const auto queued = Clock::now();
      post_blocking(ctx, share, [&done] { done.set_value(); });
      done.get_future().wait();
      const std::chrono::duration<double> took = Clock::now() - queued;
      state.SetIterationTime(took.count());
      waits_ms.push_back(took.count() * 1000);
    }
  }
  std::ranges::sort(waits_ms);
  if (!waits_ms.empty()) {
    state.counters["p50_ms"] = waits_ms[waits_ms.size() / 2];
    state.counters["p99_ms"] = waits_ms[std::min(waits_ms.size() - 1, waits_ms.size() * 99 / 100)];
  }
}
BENCHMARK(BM_JobWhileAnotherDeviceFloods)
    ->ArgNames({"threads", "daemon", "flood"})
    ->Args({8, 0, 0})
    ->Args({4, 0, 1})
    ->Args({8, 0, 1})
    ->Args({8, 1, 1})
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The pool's own cost: `jobs` tiny jobs queued by `devices` devices in turn,
// run on a pool of eight.
void BM_TinyJobs(benchmark::State& state) {
  const int jobs = 100000;
  const auto devices = static_cast<int>(state.range(0));
  asio::io_context ctx;
  install_blocking_pool(ctx, 8);
  std::vector<Share> shares;
  for (int d = 0; d < devices; ++d) shares.push_back(Share{"device " + std::to_string(d)});
  for (auto _ : state) {
    std::atomic<int> left{jobs};
    std::promise<void> done;
    for (int i = 0; i < jobs; ++i) {
      post_blocking(ctx, shares[i % devices], [&] {
        if (--left == 0) done.set_value();
      });
    }
    done.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * jobs);
}
BENCHMARK(BM_TinyJobs)->ArgName("devices")->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::async
