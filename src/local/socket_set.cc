#include "local/socket_set.h"

#include <algorithm>
#include <vector>

#include "async/runtime.h"
#include "async/sleep.h"

namespace qv::local {
namespace {

// Fewer connections than this leave too little behind to be worth a trim.
constexpr std::size_t kTrimAfter = 64;

}  // namespace

void OpenConnections::opened() {
  std::lock_guard lock(mutex_);
  high_ = std::max(high_, ++open_);
}

void OpenConnections::closed(const async::asio::any_io_executor& strand) {
  {
    std::lock_guard lock(mutex_);
    --open_;
    if (high_ < kTrimAfter || open_ * 2 > high_) return;
    high_ = open_;
  }
  heap_.request(strand);
}

std::uint64_t LocalSocketSet::add(std::function<void()> close) {
  std::unique_lock lock(mutex_);
  const std::uint64_t id = next_id_++;
  closers_.emplace(id, close);
  const bool closing = closing_;
  lock.unlock();
  if (closing) close();
  return id;
}

void LocalSocketSet::remove(std::uint64_t id) {
  std::function<void()> removed;
  std::lock_guard lock(mutex_);
  if (auto found = closers_.find(id); found != closers_.end()) {
    removed = std::move(found->second);
    closers_.erase(found);
  }
}

void LocalSocketSet::close_all() {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (auto& [id, close] : closers_) closers.push_back(close);
  }
  for (auto& close : closers) close();
}

bool LocalSocketSet::empty() const {
  std::lock_guard lock(mutex_);
  return closers_.empty();
}

async::Task<void> wait_until_empty(const LocalSocketSet& sockets, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!sockets.empty() && std::chrono::steady_clock::now() < deadline) {
    co_await async::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qv::local
