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
    if (waiting_.size() >= cap_ && !waiting_.empty()) to_close = choose_displaced(Making::Descriptor, waiting.source);
    if (to_close == kNewcomer) {
      // Turned away at once: it never counts.
      count_displaced(sources_.try_emplace(waiting.source).first);
      displaced.push_back(std::move(waiting));
    } else {
      if (to_close) displaced.push_back(take_displaced(*to_close));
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

std::uint64_t UnauthenticatedSockets::choose_displaced(Making room_for,
                                                       std::optional<std::string_view> newcomer) const {
  // A source's socket to close, and how it ranks against other sources'.
  struct Pick {
    std::size_t held = 0;
    std::size_t displaced = 0;
    std::size_t shown = 0;
    std::uint64_t id = 0;
    bool before(const Pick& other) const {
      if (held != other.held) return held > other.held;
      if (displaced != other.displaced) return displaced > other.displaced;
      if (shown != other.shown) return shown < other.shown;
      return id < other.id;
    }
  };
  // Looked up once: the scan below passes every source at the cap.
  const auto arriving = newcomer ? sources_.find(*newcomer) : sources_.end();
  const Source* arriving_source = arriving == sources_.end() ? nullptr : &arriving->second;
  std::optional<Pick> best;
  for (const auto& [name, source] : sources_) {
    // Kept only for its closed lately, it has nothing to close.
    if (source.size == 0) continue;
    const std::size_t held = source.size + (&source == arriving_source ? 1 : 0);
    std::optional<Pick> pick;
    for (std::size_t shown = 0; shown < kStandings && !pick; ++shown) {
      for (std::uint64_t id : source.by_shown[shown]) {
        if (room_for == Making::Bytes && waiting_.at(id).bytes == 0) continue;
        pick = Pick{held, source.displaced, shown, id};
        break;
      }
    }
    if (pick && (!best || pick->before(*best))) best = pick;
  }
  if (newcomer) {
    // Alone of its source, a newcomer has had no chance to show anything:
    // it goes only where its source holds as many as the most and was
    // closed more lately.
    if (!arriving_source || arriving_source->size == 0) {
      const Pick pick{1, arriving_source ? arriving_source->displaced : 0, kStandings, kNewcomer};
      if (!best || pick.before(*best)) best = pick;
    }
  }
  // Unreachable while any waits (for bytes: while any holds some); the
  // oldest then.
  return best ? best->id : waiting_.begin()->first;
}

UnauthenticatedSockets::Waiting UnauthenticatedSockets::take_displaced(std::uint64_t id) {
  const auto at = waiting_.find(id);
  Waiting taken = at->second;
  count_displaced(sources_.find(taken.source));
  erase(at);
  return taken;
}

void UnauthenticatedSockets::count_displaced(Sources::iterator source) {
  ++source->second.displaced;
  recent_.push_back(source);
  if (recent_.size() <= kRecentPerPlace * cap_) return;
  const Sources::iterator oldest = recent_.front();
  recent_.pop_front();
  --oldest->second.displaced;
  erase_if_unused(oldest);
}

void UnauthenticatedSockets::erase_if_unused(Sources::iterator source) {
  if (source->second.size == 0 && source->second.displaced == 0) sources_.erase(source);
}

void UnauthenticatedSockets::index(std::uint64_t id, const Waiting& waiting) {
  Source& source = sources_[waiting.source];
  source.by_shown[static_cast<std::size_t>(waiting.shown)].insert(id);
  ++source.size;
}

void UnauthenticatedSockets::unindex(std::uint64_t id, const Waiting& waiting) {
  auto source = sources_.find(waiting.source);
  if (source == sources_.end()) return;
  source->second.size -= source->second.by_shown[static_cast<std::size_t>(waiting.shown)].erase(id);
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
    while (bytes_ > byte_cap_ && !waiting_.empty()) {
      displaced.push_back(take_displaced(choose_displaced(Making::Bytes, std::nullopt)));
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
