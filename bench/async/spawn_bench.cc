#include <benchmark/benchmark.h>

#include "async/runtime.h"
#include "proc/capture.h"
#include "proc/child.h"

namespace qv::proc {
namespace {

void BM_RunCaptureTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto r = run_capture(Command{.argv = {"/bin/true"}});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunCaptureTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ChildSpawnWait(benchmark::State& state) {
  async::Runtime rt({.worker_threads = 2});
  for (auto _ : state) {
    auto child = Child::spawn(rt.executor(), Command{.argv = {"/bin/true"}});
    auto st = rt.block_on(child->wait());
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_ChildSpawnWait)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Bytes per second through cat: stdin write and stdout read at once.
void BM_RunCaptureCat(benchmark::State& state) {
  std::string input(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto r = run_capture(Command{.argv = {"/bin/cat"}}, input);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RunCaptureCat)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same two, awaited: no thread waits for the child.
void BM_CaptureOutputTrue(benchmark::State& state) {
  async::Runtime rt({.worker_threads = 2});
  for (auto _ : state) {
    auto r = rt.block_on(capture_output(Command{.argv = {"/bin/true"}}));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CaptureOutputTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CaptureOutputCat(benchmark::State& state) {
  async::Runtime rt({.worker_threads = 2});
  std::string input(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto r = rt.block_on(capture_output(Command{.argv = {"/bin/cat"}}, input));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CaptureOutputCat)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::proc
