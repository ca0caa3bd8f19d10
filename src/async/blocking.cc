#include "async/blocking.h"

#include <algorithm>
#include <boost/asio/execution_context.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qv::async {
namespace {

std::size_t default_blocking_threads() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

using Job = std::move_only_function<void()>;

// One sender's work: what waits, in the order queued, and how much runs.
struct Lane {
  std::deque<Job> queued;
  std::size_t running = 0;
};
using Lanes = std::unordered_map<std::string, Lane>;
using SenderLane = Lanes::value_type;

// The pool lives as a service of its execution context, so each context (each
// runtime, each test) has its own and it is joined when the context shuts down.
// Who runs next is decided under one lock, as a thread comes free (blocking.h).
class BlockingService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BlockingService(asio::execution_context& ctx) : BlockingService(ctx, default_blocking_threads()) {}
  BlockingService(asio::execution_context& ctx, std::size_t threads)
      : service(ctx), shared_(std::max<std::size_t>(1, threads)), fair_share_(std::max<std::size_t>(1, shared_ / 2)) {
    // The one beyond the shared ones is the daemon's: senders' work starts
    // only while fewer than `shared_` threads run it.
    workers_.reserve(shared_ + 1);
    for (std::size_t i = 0; i < shared_ + 1; ++i) workers_.emplace_back([this] { work(); });
  }
  ~BlockingService() override { stop(); }

  void post(Share share, Job job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // dropped (destroyed outside the lock)
      if (share.owner.empty()) {
        daemon_.push_back(std::move(job));
      } else {
        auto& lane = *senders_.try_emplace(std::move(share.owner)).first;
        if (lane.second.queued.empty()) turns_.push_back(&lane);
        lane.second.queued.push_back(std::move(job));
      }
    }
    // Which idle thread takes it makes no difference: the rules are the pool's.
    wake_.notify_one();
  }

 private:
  void shutdown() override { stop(); }

  // Threads finish the job in hand and start no other.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    // What never ran goes now, while the context's other services stand:
    // its handlers hold executors (strands) of theirs.
    std::deque<Job> daemon;
    Lanes senders;
    {
      std::lock_guard lock(mutex_);
      daemon.swap(daemon_);
      senders.swap(senders_);
      turns_.clear();
    }
  }

  // Under the lock: the job a free thread may start now, and the sender it
  // runs for (null for the daemon's own); false when none may start.
  bool take(Job& job, SenderLane*& sender) {
    if (!daemon_.empty()) {
      job = std::move(daemon_.front());
      daemon_.pop_front();
      sender = nullptr;
      return true;
    }
    if (senders_running_ >= shared_) return false;
    // The sender running fewest, under its fair share; of equals, the one
    // whose turn came round first.
    auto chosen = turns_.end();
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
      const std::size_t running = (*it)->second.running;
      if (running >= fair_share_) continue;
      if (chosen == turns_.end() || running < (*chosen)->second.running) chosen = it;
    }
    if (chosen == turns_.end()) return false;
    sender = *chosen;
    turns_.erase(chosen);
    Lane& lane = sender->second;
    job = std::move(lane.queued.front());
    lane.queued.pop_front();
    if (!lane.queued.empty()) turns_.push_back(sender);
    ++lane.running;
    ++senders_running_;
    return true;
  }

  // A finished job frees one place at most, and the thread that ran it looks
  // for work again at once: no other thread need be woken.
  void work() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      Job job;
      SenderLane* sender = nullptr;
      if (!take(job, sender)) {
        wake_.wait(lock);
        continue;
      }
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes outside the lock
      lock.lock();
      if (!sender) continue;
      --senders_running_;
      if (--sender->second.running == 0 && sender->second.queued.empty()) senders_.erase(senders_.find(sender->first));
    }
  }

  const std::size_t shared_;
  const std::size_t fair_share_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<Job> daemon_;
  // Senders with work queued or running; a lane goes when it has neither.
  Lanes senders_;
  // Senders with work queued, in the order their turns come round.
  std::deque<SenderLane*> turns_;
  std::size_t senders_running_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace

void post_blocking(asio::execution_context& ctx, Share share, std::move_only_function<void()> fn) {
  asio::use_service<BlockingService>(ctx).post(std::move(share), std::move(fn));
}

void install_blocking_pool(asio::execution_context& ctx, std::size_t threads) {
  asio::make_service<BlockingService>(ctx, threads);
}

}  // namespace qv::async
