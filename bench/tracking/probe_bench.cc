// Other work while thirty session starts probe a folder whose git takes a
// second (a network share, a sleeping disk), each probe started again as it
// ends, on the daemon's runtime with a pool of eight: how long another
// device's blocking job takes from being queued to its end, and how long a
// session's turn end takes to collect one changed file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/blocking.h"
#include "async/runtime.h"
#include "tracking/change_tracker.h"

namespace {

namespace async = qv::async;
namespace tracking = qv::tracking;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

fs::path make_folder(const char* name) {
  std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  return fs::canonical(::mkdtemp(pattern.data()));
}

// A folder whose git runs take a second, beside one whose git is quick.
class Folders {
 public:
  Folders() {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    const std::string real = find_git();
    std::ofstream(bin / "git") << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = '" << slow.string()
                               << "' ] && sleep 1 && break; done\nexec '" << real << "' \"$@\"\n";
    ::chmod((bin / "git").c_str(), 0755);
    ::setenv("PATH", (bin.string() + ":" + ::getenv("PATH")).c_str(), 1);
    for (const auto& folder : {slow, quick}) {
      (void)std::system(("git -C '" + folder.string() + "' init -q -b main && git -C '" + folder.string() +
                   "' -c user.name=b -c user.email=b@example.invalid commit -q --allow-empty -m base")
                      .c_str());
    }
    std::ofstream(quick / "a.txt") << "a\n";
    (void)std::system(("git -C '" + quick.string() + "' add a.txt && git -C '" + quick.string() +
                 "' -c user.name=b -c user.email=b@example.invalid commit -q -m a")
                    .c_str());
  }
  ~Folders() {
    for (const auto& folder : {bin, slow, quick}) fs::remove_all(folder);
  }

  fs::path bin = make_folder("qv-probe-bench-bin");
  fs::path slow = make_folder("qv-probe-bench-slow");
  fs::path quick = make_folder("qv-probe-bench-quick");

 private:
  static std::string find_git() {
    std::string path = ::getenv("PATH");
    for (std::size_t from = 0; from <= path.size();) {
      auto colon = path.find(':', from);
      if (colon == std::string::npos) colon = path.size();
      fs::path candidate = fs::path(path.substr(from, colon - from)) / "git";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      from = colon + 1;
    }
    return "git";
  }
};

async::Task<void> keep_probing(fs::path folder, std::shared_ptr<std::atomic<bool>> running,
                               std::shared_ptr<std::atomic<int>> live) {
  while (*running) {
    auto probing = tracking::create_change_tracker(folder);
    auto tracker = co_await std::move(probing);
    benchmark::DoNotOptimize(tracker);
  }
  --*live;
}

async::Task<void> another_devices_job() {
  async::Share other{"another device"};
  auto job = async::run_blocking(std::move(other), [] { return 1; });
  co_await std::move(job);
}

async::Task<void> turn(std::shared_ptr<tracking::ChangeTracker> tracker, fs::path file, int n) {
  auto snapshot = tracker->snapshot_dirty_files(async::Share::daemon());
  co_await std::move(snapshot);
  std::ofstream(file) << "turn " << n << "\n";
  auto collect = tracker->collect_turn_changes(async::Share::daemon());
  auto changes = co_await std::move(collect);
  if (changes.size() != 1) throw std::runtime_error("expected one change");
}

void record(benchmark::State& state, std::vector<double>& waits_ms) {
  std::ranges::sort(waits_ms);
  if (waits_ms.empty()) return;
  state.counters["p50_ms"] = waits_ms[waits_ms.size() / 2];
  state.counters["p99_ms"] = waits_ms[std::min(waits_ms.size() - 1, waits_ms.size() * 99 / 100)];
}

// Args: 0 for another device's job, 1 for a turn's end; the probes (none: the work alone).
void BM_WhileProbesWaitForASlowGit(benchmark::State& state) {
  const int probes = static_cast<int>(state.range(1));
  Folders folders;
  async::Runtime rt({.blocking_threads = 8});
  auto tracker = rt.block_on(tracking::create_change_tracker(folders.quick));
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto live = std::make_shared<std::atomic<int>>(probes);
  for (int i = 0; i < probes; ++i) rt.spawn(keep_probing(folders.slow, running, live));
  std::this_thread::sleep_for(500ms);  // the probes under way
  std::vector<double> waits_ms;
  int n = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    if (state.range(0) == 0) {
      rt.block_on(another_devices_job());
    } else {
      rt.block_on(turn(tracker, folders.quick / "a.txt", ++n));
    }
    const std::chrono::duration<double> took = Clock::now() - started;
    state.SetIterationTime(took.count());
    waits_ms.push_back(took.count() * 1000);
  }
  *running = false;
  while (*live > 0) std::this_thread::sleep_for(10ms);
  record(state, waits_ms);
}
BENCHMARK(BM_WhileProbesWaitForASlowGit)
    ->ArgNames({"turn_end", "probes"})
    ->ArgsProduct({{0, 1}, {0, 30}})
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
