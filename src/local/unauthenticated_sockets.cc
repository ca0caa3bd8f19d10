#include "local/unauthenticated_sockets.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "core/log.h"
#include "local/local_clients.h"

namespace qv::local {

UnauthenticatedSockets::Ticket& UnauthenticatedSockets::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    leave();
    pool_ = std::exchange(other.pool_, nullptr);
    id_ = other.id_;
    close_ = std::move(other.close_);
  }
  return *this;
}

void UnauthenticatedSockets::Ticket::bind(std::function<void()> close) {
  if (close_) *close_ = std::move(close);
}

bool UnauthenticatedSockets::Ticket::hold(std::size_t bytes) { return pool_ && pool_->hold(id_, bytes); }

void UnauthenticatedSockets::Ticket::let_go() {
  if (pool_) pool_->let_go(id_);
}

void UnauthenticatedSockets::Ticket::leave() {
  if (auto* pool = std::exchange(pool_, nullptr)) pool->remove(id_);
}

UnauthenticatedSockets::Ticket UnauthenticatedSockets::enter(async::asio::any_io_executor strand, std::string source) {
  Ticket ticket;
  ticket.close_ = std::make_shared<std::function<void()>>();
  std::vector<Waiting> displaced;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= cap_ && !waiting_.empty()) displaced.push_back(take_displaced());
    ticket.pool_ = this;
    ticket.id_ = next_id_++;
    by_source_[source].insert(ticket.id_);
    waiting_.emplace(ticket.id_, Waiting{std::move(strand), ticket.close_, std::move(source)});
  }
  close_displaced(std::move(displaced), "unauthenticated socket limit reached; closing one");
  return ticket;
}

std::size_t UnauthenticatedSockets::size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::size_t UnauthenticatedSockets::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

UnauthenticatedSockets::Waiting UnauthenticatedSockets::take_displaced() {
  auto most = by_source_.begin();
  for (auto it = by_source_.begin(); it != by_source_.end(); ++it) {
    const bool more = it->second.size() > most->second.size();
    const bool as_many_but_older = it->second.size() == most->second.size() && *it->second.begin() < *most->second.begin();
    if (more || as_many_but_older) most = it;
  }
  auto oldest = waiting_.find(*most->second.begin());
  Waiting taken = oldest->second;
  erase(oldest);
  return taken;
}

void UnauthenticatedSockets::erase(std::map<std::uint64_t, Waiting>::iterator at) {
  bytes_ -= at->second.bytes;
  if (auto source = by_source_.find(at->second.source); source != by_source_.end()) {
    source->second.erase(at->first);
    if (source->second.empty()) by_source_.erase(source);
  }
  waiting_.erase(at);
}

void UnauthenticatedSockets::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto found = waiting_.find(id); found != waiting_.end()) erase(found);
}

bool UnauthenticatedSockets::hold(std::uint64_t id, std::size_t bytes) {
  std::vector<Waiting> displaced;
  bool kept = true;
  {
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(id);
    if (found == waiting_.end()) return false;  // displaced already
    found->second.bytes += bytes;
    bytes_ += bytes;
    while (bytes_ > byte_cap_ && !waiting_.empty()) displaced.push_back(take_displaced());
    kept = waiting_.contains(id);
  }
  close_displaced(std::move(displaced), "unauthenticated sockets' bytes over their limit; closing one");
  return kept;
}

void UnauthenticatedSockets::let_go(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto found = waiting_.find(id); found != waiting_.end()) {
    bytes_ -= std::exchange(found->second.bytes, 0);
  }
}

void UnauthenticatedSockets::close_displaced(std::vector<Waiting> displaced, const char* why) const {
  for (auto& one : displaced) {
    core::log::debug(kLogTarget, why, {{"limit", std::to_string(cap_)}, {"byte_limit", std::to_string(byte_cap_)}});
    boost::asio::post(one.strand, [close = std::move(one.close)] {
      if (auto alive = close.lock(); alive && *alive) (*alive)();
    });
  }
}

}  // namespace qv::local
