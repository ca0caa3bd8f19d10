// Turn-end collection time in a repository with 1,000 changed files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "async/runtime.h"
#include "tracking/change_tracker.h"

namespace {

using qv::async::Share;
using qv::tracking::ChangeTracker;

// The tracker's calls are awaited here, one at a time, as the daemon's.
qv::async::Runtime& runtime() {
  static qv::async::Runtime bench_runtime({.worker_threads = 2, .blocking_threads = 2});
  return bench_runtime;
}

constexpr int kFiles = 1000;

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string content(int i, const char* tag) {
  std::string text;
  for (int line = 0; line < 40; ++line) text += std::string(tag) + " file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
  return text;
}

// A repository of kFiles committed files under ten folders.
class BenchRepo {
 public:
  BenchRepo() {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-tracking-bench-XXXXXX").string();
    root_ = std::filesystem::canonical(::mkdtemp(pattern.data()));
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Bench"});
    git({"config", "user.email", "bench@example.invalid"});
    for (int i = 0; i < kFiles; ++i) write(file(i), content(i, "committed"));
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
    git({"gc", "-q"});  // objects packed, as in a repository that has lived a while
  }
  ~BenchRepo() { std::filesystem::remove_all(root_); }

  std::filesystem::path file(int i) const { return root_ / ("dir" + std::to_string(i % 10)) / ("file " + std::to_string(i) + ".txt"); }
  const std::filesystem::path& root() const { return root_; }
  void git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-C", root_.native()});
    runtime().block_on(qv::tracking::system_git()(std::move(args), ""));
  }
  void edit_all(const char* tag) const {
    for (int i = 0; i < kFiles; ++i) write(file(i), content(i, tag));
  }

 private:
  std::filesystem::path root_;
};

void run(benchmark::State& state, const char* before, const char* during) {
  BenchRepo repo;
  if (before) repo.edit_all(before);
  auto tracker = runtime().block_on(qv::tracking::create_change_tracker(repo.root()));
  runtime().block_on(tracker->snapshot_dirty_files(Share::daemon()));
  if (during) repo.edit_all(during);
  std::size_t changes = 0;
  for (auto _ : state) {
    auto list = runtime().block_on(tracker->collect_turn_changes(Share::daemon()));
    changes = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["changes"] = static_cast<double>(changes);
}

// 1,000 files dirty before the turn, left alone by it: every one is compared, none reported.
void BM_CollectDirtyUntouched(benchmark::State& state) { run(state, "user", nullptr); }
// 1,000 files dirty before the turn and edited again: 1,000 changes, old text from the snapshot.
void BM_CollectDirtyEdited(benchmark::State& state) { run(state, "user", "agent"); }
// 1,000 clean files edited during the turn: 1,000 changes, old text from HEAD in one batch.
void BM_CollectCleanEdited(benchmark::State& state) { run(state, nullptr, "agent"); }

void BM_SnapshotDirty(benchmark::State& state) {
  BenchRepo repo;
  repo.edit_all("user");
  auto tracker = runtime().block_on(qv::tracking::create_change_tracker(repo.root()));
  for (auto _ : state) runtime().block_on(tracker->snapshot_dirty_files(Share::daemon()));
}

BENCHMARK(BM_CollectDirtyUntouched)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CollectDirtyEdited)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CollectCleanEdited)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotDirty)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
