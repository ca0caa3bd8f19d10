// How the blocking pool shares its threads out, at the edges of its rules:
// pools of one to four threads, jobs held until the test lets them go, and
// the order in which the held-back ones start.
#include "async/blocking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qv::async {
namespace {

using namespace std::chrono_literals;

// Jobs that note when they start and, when held, wait until let go.
class Jobs {
 public:
  std::move_only_function<void()> held(std::string name) {
    return [this, name] {
      std::unique_lock lock(mutex_);
      started_.push_back(name);
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_.contains(name) || all_released_; });
    };
  }
  std::move_only_function<void()> quick(std::string name) {
    return [this, name] {
      std::lock_guard lock(mutex_);
      started_.push_back(name);
      changed_.notify_all();
    };
  }

  // Bounded, for a busy machine: a minute.
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return started_.size() >= count; });
  }
  bool wait_started(const std::string& name) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return std::ranges::find(started_, name) != started_.end(); });
  }
  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    released_.insert(name);
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    all_released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::set<std::string> released_;
  bool all_released_ = false;
};

// A context with a blocking pool of `threads`; what is still held is let go
// before the pool is joined.
class Pool {
 public:
  explicit Pool(std::size_t threads) { install_blocking_pool(context_, threads); }
  ~Pool() { jobs.release_all(); }
  void post(const std::string& owner, std::move_only_function<void()> job) {
    post_blocking(context_, Share{owner}, std::move(job));
  }

  Jobs jobs;

 private:
  asio::io_context context_;  // goes first, joining the pool
};

// Every thread but the kept one held by senders' jobs, as many as their
// shares allow: the daemon's work still runs, at once.
TEST(BlockingPool, TheDaemonsWorkRunsWhileSendersHoldEveryThreadTheyMay) {
  struct Case {
    std::size_t threads;
    std::vector<std::string> senders;  // one held job each
  };
  for (const Case& c : {Case{1, {"a"}}, Case{2, {"a", "b"}}, Case{4, {"a", "a", "b", "b"}}}) {
    SCOPED_TRACE(c.threads);
    Pool pool(c.threads);
    for (std::size_t i = 0; i < c.senders.size(); ++i) {
      pool.post(c.senders[i], pool.jobs.held(c.senders[i] + std::to_string(i)));
    }
    ASSERT_TRUE(pool.jobs.wait_started(c.senders.size()));
    pool.post("", pool.jobs.quick("daemon"));
    EXPECT_TRUE(pool.jobs.wait_started("daemon")) << "the daemon's work waited for a sender's";
  }
}

// Both threads of a pool of one held by the daemon's own work, a sender's
// job queued before the daemon's next: the thread that frees takes the
// daemon's.
TEST(BlockingPool, TheDaemonsWorkGoesBeforeASendersQueuedEarlier) {
  Pool pool(1);
  Jobs& jobs = pool.jobs;
  pool.post("", jobs.held("d1"));
  pool.post("", jobs.held("d2"));
  ASSERT_TRUE(jobs.wait_started(2));
  pool.post("a", jobs.quick("a1"));
  pool.post("", jobs.held("d3"));
  jobs.release("d1");
  ASSERT_TRUE(jobs.wait_started(3));
  EXPECT_EQ(jobs.started()[2], "d3");
  jobs.release("d3");
  ASSERT_TRUE(jobs.wait_started("a1"));
  EXPECT_EQ(jobs.started()[3], "a1");
}

// One shared thread, held while three senders queue: each sender's jobs
// start in the order it queued them, the senders taking turns.
TEST(BlockingPool, ASendersJobsStartInOrderAndSendersTakeTurns) {
  Pool pool(1);
  Jobs& jobs = pool.jobs;
  pool.post("z", jobs.held("z1"));
  ASSERT_TRUE(jobs.wait_started("z1"));
  for (const char* name : {"a1", "a2", "a3"}) pool.post("a", jobs.quick(name));
  for (const char* name : {"b1", "b2"}) pool.post("b", jobs.quick(name));
  pool.post("c", jobs.quick("c1"));
  jobs.release("z1");
  ASSERT_TRUE(jobs.wait_started(7));
  EXPECT_EQ(jobs.started(), (std::vector<std::string>{"z1", "a1", "b1", "c1", "a2", "b2", "a3"}));
}

// A pool of four: a sender runs two at most, however many it queues, so a
// second finds threads free; with both at two, the thread that frees goes
// to a third that runs none, before the first's queued jobs.
TEST(BlockingPool, ASenderRunsHalfThePoolAtMostAndAFreedThreadGoesToWhoRunsFewest) {
  Pool pool(4);
  Jobs& jobs = pool.jobs;
  for (const char* name : {"a1", "a2", "a3", "a4"}) pool.post("a", jobs.held(name));
  ASSERT_TRUE(jobs.wait_started(2));
  for (const char* name : {"b1", "b2"}) pool.post("b", jobs.held(name));
  ASSERT_TRUE(jobs.wait_started("b1")) << "a sender held more than half the pool";
  ASSERT_TRUE(jobs.wait_started("b2")) << "a sender held more than half the pool";
  pool.post("c", jobs.held("c1"));
  jobs.release("a1");
  ASSERT_TRUE(jobs.wait_started(5));
  EXPECT_EQ(jobs.started()[4], "c1");
  jobs.release("c1");
  ASSERT_TRUE(jobs.wait_started(6));
  EXPECT_EQ(jobs.started()[5], "a3");
}

}  // namespace
}  // namespace qv::async
