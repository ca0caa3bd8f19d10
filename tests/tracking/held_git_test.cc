// A folder whose git is slow (a network share, a sleeping disk): however
// many probes of it wait for git, none holds a thread of the runtime or of
// its blocking pool, so other devices' work and other sessions' turns go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "support/held_git.h"
#include "support/wait_until.h"
#include "test_repo.h"
#include "tracking/change_tracker.h"

namespace qv::tracking {
namespace {

using namespace std::chrono_literals;
using test::TempRepo;

// The task's value when it completes within a minute (a bound for a busy
// machine, not a measure); the task may outlive a failed test.
template <class T>
std::optional<T> within_a_minute(async::Runtime& rt, async::Task<T> task) {
  auto result = std::make_shared<std::promise<T>>();
  auto future = result->get_future();
  rt.spawn([](async::Task<T> task, std::shared_ptr<std::promise<T>> result) -> async::Task<void> {
    T value = co_await std::move(task);
    result->set_value(std::move(value));
  }(std::move(task), result));
  if (future.wait_for(60s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

async::Task<int> another_devices_job() {
  async::Share other{"another device"};
  auto job = async::run_blocking(std::move(other), [] { return 7; });
  const int got = co_await std::move(job);
  co_return got;
}

async::Task<std::vector<FileChange>> turn_end(std::shared_ptr<ChangeTracker> tracker) {
  auto collecting = tracker->collect_turn_changes(async::Share::daemon());
  std::vector<FileChange> changes = co_await std::move(collecting);
  co_return changes;
}

async::Task<void> probe(std::filesystem::path folder, std::shared_ptr<std::atomic<int>> enabled) {
  auto probing = create_change_tracker(std::move(folder));
  std::shared_ptr<ChangeTracker> tracker = co_await std::move(probing);
  if (tracker->git_enabled()) ++*enabled;
}

// A pool of one (and the daemon's own thread), thirty probes of the slow
// folder held in git: another device's blocking job completes, and another
// session's turn end collects its change.
TEST(HeldGit, ThirtyProbesWaitingForGitHoldNoThread) {
  TempRepo slow;
  slow.write("a.txt", "a\n");
  slow.commit_all();
  TempRepo other;
  other.write("b.txt", "b\n");
  other.commit_all();
  // Goes last: whatever the git holds is let go first.
  async::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  test_support::HeldGit git(slow.root());
  test::ScopedEnv path("PATH", git.path());

  // The other session's turn is under way.
  std::shared_ptr<ChangeTracker> tracker = rt.block_on(create_change_tracker(other.root()));
  ASSERT_TRUE(tracker->git_enabled());
  rt.block_on(tracker->snapshot_dirty_files(async::Share::daemon()));
  other.write("b.txt", "b from the turn\n");

  constexpr int kProbes = 30;
  auto enabled = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kProbes; ++i) rt.spawn(probe(slow.root(), enabled));
  ASSERT_TRUE(git.wait_held(kProbes)) << "probes waiting in git at once: " << git.held() << ", each holding a thread";

  const std::optional<int> answered = within_a_minute(rt, another_devices_job());
  const std::optional<std::vector<FileChange>> changes = within_a_minute(rt, turn_end(tracker));
  EXPECT_EQ(enabled->load(), 0);
  git.release();
  ASSERT_TRUE(answered) << "another device's job waited for the probes' git";
  EXPECT_EQ(*answered, 7);
  ASSERT_TRUE(changes) << "another session's turn end waited for the probes' git";
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].new_text, "b from the turn\n");
  EXPECT_TRUE(test_support::wait_until([&] { return enabled->load() == kProbes; })) << enabled->load();
}

}  // namespace
}  // namespace qv::tracking
