#include <benchmark/benchmark.h>

#include "async/channel.h"
#include "async/mutex.h"
#include "async/runtime.h"

namespace qv::async {
namespace {

void BM_ChannelSendTryRecv(benchmark::State& state) {
  auto [tx, rx] = make_channel<int>();
  for (auto _ : state) {
    tx.send(1);
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(BM_ChannelSendTryRecv);

// One producer task and one consumer task on a multi-thread runtime.
void BM_ChannelAsyncThroughput(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Runtime rt({.worker_threads = 2});
  for (auto _ : state) {
    auto [tx, rx] = make_channel<int>();
    rt.spawn([](Sender<int> tx, int n) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) tx.send(i);
      co_return;
    }(std::move(tx), n));
    int got = rt.block_on([](Receiver<int> rx) -> asio::awaitable<int> {
      int count = 0;
      while (true) {
        auto v = co_await rx.recv();
        if (!v) break;
        ++count;
      }
      co_return count;
    }(std::move(rx)));
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ChannelAsyncThroughput)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MutexTryLockUnlock(benchmark::State& state) {
  AsyncMutex m;
  for (auto _ : state) {
    auto g = m.try_lock();
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_MutexTryLockUnlock);

// Lock handed between tasks that all want it.
void BM_MutexContended(benchmark::State& state) {
  constexpr int kTasks = 8;
  const int rounds = static_cast<int>(state.range(0));
  Runtime rt({.worker_threads = 4});
  AsyncMutex m;
  for (auto _ : state) {
    auto [done_tx, done_rx] = make_channel<int>();
    for (int t = 0; t < kTasks; ++t) {
      rt.spawn([](AsyncMutex& m, Sender<int> done, int rounds) -> asio::awaitable<void> {
        for (int i = 0; i < rounds; ++i) {
          auto g = co_await m.lock();
        }
        done.send(1);
      }(m, done_tx, rounds));
    }
    done_tx.close();
    rt.block_on([](Receiver<int> rx) -> asio::awaitable<void> {
      while (true) {
        auto v = co_await rx.recv();
        if (!v) break;
      }
    }(std::move(done_rx)));
  }
  state.SetItemsProcessed(state.iterations() * kTasks * rounds);
}
BENCHMARK(BM_MutexContended)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::async
BENCHMARK_MAIN();
