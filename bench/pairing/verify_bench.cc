// The credential check behind every `auth`: the digest walk over the store's
// rows alone, the whole check of a credential that matches nothing (trim,
// lock, walk; no write), and the whole check with the store rewrite that
// follows a match (it syncs a file, on the relay's one message loop). The
// matching device is the last row, so every row is walked.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "pairing/pairing_context.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::pairing;

fs::path make_temp_dir() {
  std::string templ = (fs::temp_directory_path() / "qv-pairing-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

struct Fixture {
  fs::path dir = make_temp_dir();
  SharedPairingContext context;
  std::string last_credential;

  explicit Fixture(std::size_t devices) {
    PairingStore store{dir / kPairingStoreFileName, {}};
    for (std::size_t i = 0; i < devices; ++i) {
      auto minted = mint_device_credential(store, ProfileType::Relay, "phone " + std::to_string(i), std::nullopt);
      if (!minted) std::abort();
      last_credential = minted->credential;
    }
    auto made = new_pairing_context("qv-bench", dir);
    if (!made) std::abort();
    context = *made;
  }
  ~Fixture() { fs::remove_all(dir); }
};

void set_per_device(benchmark::State& state, std::size_t devices) {
  state.counters["per_device"] = benchmark::Counter(static_cast<double>(state.iterations() * devices),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DigestWalk(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(0));
  Fixture f(devices);
  auto store = f.context->store.lock();
  for (auto _ : state) benchmark::DoNotOptimize(find_device_by_credential(*store, f.last_credential));
  set_per_device(state, devices);
}
BENCHMARK(BM_DigestWalk)->Arg(1)->Arg(10)->Arg(100);

void BM_VerifyNoMatch(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(0));
  Fixture f(devices);
  std::string wrong = f.last_credential;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  for (auto _ : state) benchmark::DoNotOptimize(verify_device_credential(*f.context, wrong));
  set_per_device(state, devices);
}
BENCHMARK(BM_VerifyNoMatch)->Arg(1)->Arg(10)->Arg(100);

void BM_VerifyWithSave(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(0));
  Fixture f(devices);
  for (auto _ : state) benchmark::DoNotOptimize(verify_device_credential(*f.context, f.last_credential));
  set_per_device(state, devices);
}
BENCHMARK(BM_VerifyWithSave)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
