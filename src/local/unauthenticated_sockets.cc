#include "local/unauthenticated_sockets.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/log.h"
#include "local/local_clients.h"

namespace qv::local {

std::string stranger_source(const boost::asio::ip::address& address) {
  namespace ip = boost::asio::ip;
  ip::address plain = address;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) plain = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  if (plain.is_loopback()) return "loopback";
  return plain.to_string();
}

UnauthenticatedSockets::Ticket& UnauthenticatedSockets::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    leave();
    pool_ = std::exchange(other.pool_, nullptr);
    id_ = other.id_;
    close_ = std::move(other.close_);
  }
  return *this;
}

void UnauthenticatedSockets::Ticket::close_through(std::function<void()> close) {
  if (close_) *close_ = std::move(close);
}

void UnauthenticatedSockets::Ticket::show(Shown shown) {
  if (pool_) pool_->show(id_, shown);
}

bool UnauthenticatedSockets::Ticket::hold(std::size_t bytes) { return pool_ && pool_->hold(id_, bytes); }

void UnauthenticatedSockets::Ticket::let_go() {
  if (pool_) pool_->let_go(id_);
}

void UnauthenticatedSockets::Ticket::leave() {
  if (auto* pool = std::exchange(pool_, nullptr)) pool->remove(id_);
  // A displacement on its way finds nothing to close.
  close_.reset();
}

UnauthenticatedSockets::Ticket UnauthenticatedSockets::enter(async::asio::any_io_executor strand, std::string source) {
  Ticket ticket;
  ticket.close_ = std::make_shared<std::function<void()>>();
  std::vector<Waiting> displaced;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= cap_ && !waiting_.empty()) displaced.push_back(take_displaced(Making::Descriptor));
    ticket.pool_ = this;
    ticket.id_ = next_id_++;
    const auto at = waiting_.emplace(ticket.id_, Waiting{std::move(strand), ticket.close_, std::move(source)}).first;
    index(at->first, at->second);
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

UnauthenticatedSockets::Waiting UnauthenticatedSockets::take_displaced(Making room_for) {
  for (BySource& standing : by_source_) {
    std::size_t most = 0;
    std::uint64_t oldest = 0;
    for (const auto& [source, ids] : standing) {
      std::size_t held = ids.size();
      std::uint64_t first = *ids.begin();
      if (room_for == Making::Bytes) {
        held = 0;
        for (std::uint64_t id : ids) {
          if (waiting_.at(id).bytes > 0 && held++ == 0) first = id;
        }
      }
      if (held > most || (held == most && held > 0 && first < oldest)) {
        most = held;
        oldest = first;
      }
    }
    if (most == 0) continue;
    auto at = waiting_.find(oldest);
    Waiting taken = at->second;
    erase(at);
    return taken;
  }
  // Unreachable while any waits (for bytes: while any holds some); the
  // oldest then.
  Waiting taken = waiting_.begin()->second;
  erase(waiting_.begin());
  return taken;
}

void UnauthenticatedSockets::index(std::uint64_t id, const Waiting& waiting) {
  by_source(waiting.shown)[waiting.source].insert(id);
}

void UnauthenticatedSockets::unindex(std::uint64_t id, const Waiting& waiting) {
  BySource& standing = by_source(waiting.shown);
  if (auto source = standing.find(waiting.source); source != standing.end()) {
    source->second.erase(id);
    if (source->second.empty()) standing.erase(source);
  }
}

void UnauthenticatedSockets::erase(std::map<std::uint64_t, Waiting>::iterator at) {
  bytes_ -= at->second.bytes;
  unindex(at->first, at->second);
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
    while (bytes_ > byte_cap_ && !waiting_.empty()) displaced.push_back(take_displaced(Making::Bytes));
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

void UnauthenticatedSockets::show(std::uint64_t id, Shown shown) {
  std::lock_guard lock(mutex_);
  auto found = waiting_.find(id);
  if (found == waiting_.end() || found->second.shown == shown) return;
  unindex(id, found->second);
  found->second.shown = shown;
  index(id, found->second);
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
