#include "local/unauthenticated_sockets.h"

#include <optional>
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
  Waiting waiting{std::move(strand), ticket.close_, std::move(source)};
  std::vector<Waiting> displaced;
  {
    std::lock_guard lock(mutex_);
    ticket.pool_ = this;
    ticket.id_ = next_id_++;
    std::optional<std::uint64_t> to_close;
    Clock::time_point now;  // read only for a choice
    if (waiting_.size() >= cap_ && !waiting_.empty()) {
      now = now_();
      forget_closed_before(now);
      to_close = choose_displaced(Making::Descriptor, waiting.source);
    }
    if (to_close == kNewcomer) {
      // Turned away at once: it never counts, and is not closed lately
      // either; otherwise a phone that keeps trying would keep alive the
      // very mark that turns it away.
      displaced.push_back(std::move(waiting));
    } else {
      if (to_close) displaced.push_back(take_displaced(*to_close, now));
      const auto at = waiting_.emplace(ticket.id_, std::move(waiting)).first;
      index(at->first, at->second);
    }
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

bool UnauthenticatedSockets::Rank::operator<(const Rank& other) const {
  if (held != other.held) return held > other.held;
  if (closed != other.closed) return closed > other.closed;
  if (shown != other.shown) return shown < other.shown;
  return id < other.id;
}

UnauthenticatedSockets::Rank UnauthenticatedSockets::rank_of(const Source& source, std::size_t held) {
  std::size_t shown = 0;
  while (source.by_shown[shown].empty()) ++shown;
  return Rank{held, source.closed, shown, *source.by_shown[shown].begin()};
}

void UnauthenticatedSockets::rerank(Source& source) {
  if (source.ranked) ranks_.erase(*std::exchange(source.ranked, std::nullopt));
  if (source.size > 0) source.ranked = ranks_.insert(rank_of(source, source.size)).first;
}

std::uint64_t UnauthenticatedSockets::choose_displaced(Making room_for,
                                                       std::optional<std::string_view> newcomer) const {
  std::optional<Rank> best;
  if (room_for == Making::Descriptor) {
    const auto arriving = newcomer ? sources_.find(*newcomer) : sources_.end();
    const Source* from = arriving == sources_.end() ? nullptr : &arriving->second;
    // The first of the others; the newcomer's own source counts with it.
    auto first = ranks_.begin();
    if (first != ranks_.end() && from && from->ranked == first) ++first;
    if (first != ranks_.end()) best = *first;
    if (from && from->ranked) {
      const Rank own = rank_of(*from, from->size + 1);
      if (!best || own < *best) best = own;
    } else if (from && from->closed > 0 && (!best || best->held == 1)) {
      // Alone of its source, where no source holds more, a newcomer goes
      // while its source is marked. Otherwise it pushes out the first to go
      // if that one came before its source was last closed, else the oldest
      // if that one did, else the first to go unless it has shown nothing.
      // One that came after has had no longer to show itself than the
      // newcomer's host took to come back, and may be a phone's, where the
      // newcomer is a flood's.
      const std::uint64_t oldest = waiting_.begin()->first;
      if (from->marked) return kNewcomer;
      if (!best || best->id >= from->came_after_close) {
        if (oldest < from->came_after_close) return oldest;
        if (!best || best->shown == 0) return kNewcomer;
      }
    }
  } else {
    for (const auto& [name, source] : sources_) {
      // Kept only for its closes, it has nothing to close.
      if (source.size == 0) continue;
      std::optional<Rank> pick;
      for (std::size_t shown = 0; shown < kStandings && !pick; ++shown) {
        for (std::uint64_t id : source.by_shown[shown]) {
          if (waiting_.at(id).bytes == 0) continue;
          pick = Rank{source.size, source.closed, shown, id};
          break;
        }
      }
      if (pick && (!best || *pick < *best)) best = pick;
    }
  }
  // Unreachable while any waits (for bytes: while any holds some); the
  // oldest then.
  return best ? best->id : waiting_.begin()->first;
}

UnauthenticatedSockets::Waiting UnauthenticatedSockets::take_displaced(std::uint64_t id, Clock::time_point now) {
  const auto at = waiting_.find(id);
  Waiting taken = at->second;
  count_displaced(sources_.find(taken.source), now);
  erase(at);
  return taken;
}

void UnauthenticatedSockets::count_displaced(Sources::iterator source, Clock::time_point now) {
  Source& closed = source->second;
  ++closed.closed;
  closed.last_closed = now;
  closed.came_after_close = next_id_;
  closed.marked = true;
  rerank(closed);
  recent_.push_back({now, source});
  if (recent_.size() > kRecentPerPlace * cap_) forget_oldest_closed();
}

void UnauthenticatedSockets::forget_closed_before(Clock::time_point now) {
  for (; faded_ < recent_.size() && now - recent_[faded_].at >= lately_; ++faded_) {
    // Its source's last close: the mark fades.
    Source& source = recent_[faded_].source->second;
    if (source.last_closed == recent_[faded_].at) source.marked = false;
  }
  while (!recent_.empty() && now - recent_.front().at >= 2 * lately_) forget_oldest_closed();
}

void UnauthenticatedSockets::forget_oldest_closed() {
  const Sources::iterator oldest = recent_.front().source;
  recent_.pop_front();
  if (faded_ > 0) --faded_;
  Source& source = oldest->second;
  if (--source.closed == 0) source.marked = false;
  rerank(source);
  erase_if_unused(oldest);
}

void UnauthenticatedSockets::erase_if_unused(Sources::iterator source) {
  if (source->second.size == 0 && source->second.closed == 0) sources_.erase(source);
}

void UnauthenticatedSockets::index(std::uint64_t id, const Waiting& waiting) {
  Source& source = sources_[waiting.source];
  source.by_shown[static_cast<std::size_t>(waiting.shown)].insert(id);
  ++source.size;
  rerank(source);
}

void UnauthenticatedSockets::unindex(std::uint64_t id, const Waiting& waiting) {
  auto source = sources_.find(waiting.source);
  if (source == sources_.end()) return;
  source->second.size -= source->second.by_shown[static_cast<std::size_t>(waiting.shown)].erase(id);
  rerank(source->second);
  erase_if_unused(source);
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
    if (bytes_ > byte_cap_) {
      const Clock::time_point now = now_();
      forget_closed_before(now);
      while (bytes_ > byte_cap_ && !waiting_.empty()) {
        displaced.push_back(take_displaced(choose_displaced(Making::Bytes, std::nullopt), now));
      }
    }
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
