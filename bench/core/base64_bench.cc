#include <benchmark/benchmark.h>

#include "core/base64.h"

namespace qv::core {
namespace {

// Terminal output travels as standard base64; sizes around a pump chunk.
void BM_Base64RoundTrip(benchmark::State& state) {
  Bytes data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  for (auto _ : state) {
    auto text = base64_encode(data);
    auto back = base64_decode(text);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64RoundTrip)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace
}  // namespace qv::core
