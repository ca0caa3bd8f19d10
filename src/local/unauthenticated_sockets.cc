#include "local/unauthenticated_sockets.h"

#include <algorithm>
#include <iterator>
#include <tuple>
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

UnauthenticatedSockets::Answering UnauthenticatedSockets::Ticket::answering() {
  if (!pool_) return Answering(nullptr, 0);
  return pool_->answering(id_);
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
  return *admit(std::move(strand), std::move(source), true);
}

std::optional<UnauthenticatedSockets::Ticket> UnauthenticatedSockets::enter_if_room(async::asio::any_io_executor strand,
                                                                                    std::string source) {
  return admit(std::move(strand), std::move(source), false);
}

std::optional<UnauthenticatedSockets::Ticket> UnauthenticatedSockets::admit(async::asio::any_io_executor strand,
                                                                            std::string source, bool over_cap) {
  Ticket ticket;
  std::vector<Waiting> displaced;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    if (waiting_.size() >= cap_) {
      end_moments(now);
      if (auto chosen = choose_for_newcomer(source)) {
        displaced.push_back(take(*chosen));
      } else if (!over_cap) {
        return std::nullopt;
      }
    }
    ticket.close_ = std::make_shared<std::function<void()>>();
    ticket.pool_ = this;
    ticket.id_ = next_id_++;
    const auto from = sources_.try_emplace(std::move(source)).first;
    index(waiting_.emplace(ticket.id_, Waiting{std::move(strand), ticket.close_, from}).first, now);
  }
  close_displaced(std::move(displaced), "unauthenticated socket limit reached; closing one");
  return ticket;
}

UnauthenticatedSockets::Clock::duration UnauthenticatedSockets::until_room(std::optional<std::string_view> newcomer) {
  // With every one being answered, an answer (`changed`) makes room; this
  // only bounds a wait for it that was missed.
  constexpr Clock::duration kLookAgain = std::chrono::milliseconds(100);
  std::lock_guard lock(mutex_);
  if (waiting_.size() < cap_) return Clock::duration::zero();
  const Clock::time_point now = now_();
  end_moments(now);
  if (choose_for_newcomer(newcomer)) return Clock::duration::zero();
  // Till the first moment ends, or an answer.
  if (in_moment_.empty()) return std::max(moment_, kLookAgain);
  return in_moment_.begin()->first + moment_ - now;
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
  return id < other.id;
}

void UnauthenticatedSockets::rerank(Source& source, std::size_t shown) {
  if (auto& ranked = source.ranked[shown]) ranks_[shown].erase(*std::exchange(ranked, std::nullopt));
  const auto& past = source.past_moment[shown];
  if (!past.empty()) source.ranked[shown] = ranks_[shown].insert(Rank{source.size, *past.begin()}).first;
}

void UnauthenticatedSockets::rerank(Source& source) {
  for (std::size_t shown = 0; shown < kStandings; ++shown) rerank(source, shown);
}

std::optional<UnauthenticatedSockets::WaitingMap::iterator> UnauthenticatedSockets::choose_for_newcomer(
    std::optional<std::string_view> newcomer) {
  const auto arriving = newcomer ? sources_.find(*newcomer) : sources_.end();
  std::optional<Rank> best;
  // Those within their moment that have shown less than the standing
  // looked at: while they are at least as many as the ones past their moment
  // that have shown it, none of those is closed, since these will go first
  // once their moment is over.
  std::size_t showing_less = 0;
  for (std::size_t shown = 0; shown < kStandings; showing_less += within_[shown], ++shown) {
    if (past_[shown] <= showing_less) continue;
    Rank first = *ranks_[shown].begin();
    // Counted with the newcomer, its own source may come first.
    if (arriving != sources_.end() && !arriving->second.past_moment[shown].empty()) {
      first = std::min(first, Rank{arriving->second.size + 1, *arriving->second.past_moment[shown].begin()});
    }
    // Holding more goes first; between sources holding as many, having
    // shown less (the standings come least first).
    if (!best || first.held > best->held) best = first;
  }
  // None of a source that holds fewer than another, its sockets within
  // their moment or shielded: a host never loses a socket to one holding
  // more, the newcomer counted with its own.
  std::size_t most = sizes_.empty() ? 0 : sizes_.rbegin()->first;
  if (newcomer) most = std::max(most, (arriving != sources_.end() ? arriving->second.size : 0) + 1);
  if (!best || best->held < most) return std::nullopt;
  return waiting_.find(best->id);
}

UnauthenticatedSockets::WaitingMap::iterator UnauthenticatedSockets::choose_for_bytes() {
  // Rare (the byte cap is far above what the cap's admission messages can
  // hold), so each holder of bytes is looked at.
  auto best = waiting_.end();
  // Past its moment first, then holding more (complemented, so that more
  // comes first), having shown less, and the oldest.
  std::tuple<bool, std::size_t, std::size_t, std::uint64_t> best_key;
  for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
    const Waiting& one = at->second;
    if (one.bytes == 0) continue;
    const std::tuple<bool, std::size_t, std::size_t, std::uint64_t> key{
        one.place != Place::Past, ~one.source->second.size, static_cast<std::size_t>(one.shown),
        at->first};
    if (best == waiting_.end() || key < best_key) std::tie(best, best_key) = std::tie(at, key);
  }
  // Unreachable while any holds bytes; the oldest then.
  return best != waiting_.end() ? best : waiting_.begin();
}

void UnauthenticatedSockets::place(WaitingMap::iterator at, Clock::time_point now) {
  Waiting& waiting = at->second;
  const auto shown = static_cast<std::size_t>(waiting.shown);
  if (now - waiting.since < moment_) {
    waiting.place = Place::Within;
    in_moment_.emplace(waiting.since, at->first);
    ++within_[shown];
    return;
  }
  waiting.place = Place::Past;
  Source& source = waiting.source->second;
  source.past_moment[shown].insert(at->first);
  ++past_[shown];
  rerank(source, shown);
}

void UnauthenticatedSockets::unplace(WaitingMap::iterator at) {
  Waiting& waiting = at->second;
  const auto shown = static_cast<std::size_t>(waiting.shown);
  if (waiting.place == Place::Within) {
    in_moment_.erase({waiting.since, at->first});
    --within_[shown];
  } else if (waiting.place == Place::Past) {
    Source& source = waiting.source->second;
    source.past_moment[shown].erase(at->first);
    --past_[shown];
    rerank(source, shown);
  }
  waiting.place = Place::Answering;
}

void UnauthenticatedSockets::end_moments(Clock::time_point now) {
  while (!in_moment_.empty() && now - in_moment_.begin()->first >= moment_) {
    const auto at = waiting_.find(in_moment_.begin()->second);
    unplace(at);
    place(at, now);
  }
}

void UnauthenticatedSockets::resize(Source& source, std::size_t size) {
  if (source.size > 0) {
    if (auto it = sizes_.find(source.size); --it->second == 0) sizes_.erase(it);
  }
  source.size = size;
  if (size > 0) ++sizes_[size];
  rerank(source);
}

void UnauthenticatedSockets::index(WaitingMap::iterator at, Clock::time_point now) {
  Source& source = at->second.source->second;
  resize(source, source.size + 1);
  at->second.since = now;
  place(at, now);
}

void UnauthenticatedSockets::unindex(WaitingMap::iterator at) {
  unplace(at);
  const Sources::iterator source = at->second.source;
  resize(source->second, source->second.size - 1);
  if (source->second.size == 0) sources_.erase(source);
}

UnauthenticatedSockets::Waiting UnauthenticatedSockets::take(WaitingMap::iterator at) {
  unindex(at);
  bytes_ -= at->second.bytes;
  Waiting taken = std::move(at->second);
  waiting_.erase(at);
  return taken;
}

void UnauthenticatedSockets::remove(std::uint64_t id) {
  bool at_cap = false;
  {
    std::lock_guard lock(mutex_);
    if (auto found = waiting_.find(id); found != waiting_.end()) {
      at_cap = waiting_.size() >= cap_;
      take(found);
    }
  }
  if (at_cap) changed_.notify_one();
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
    if (bytes_ > byte_cap_) end_moments(now_());
    while (bytes_ > byte_cap_ && !waiting_.empty()) displaced.push_back(take(choose_for_bytes()));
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
  bool at_cap = false;
  {
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(id);
    if (found == waiting_.end() || found->second.shown == shown) return;
    const Clock::time_point now = now_();
    const bool answering = found->second.place == Place::Answering;
    if (!answering) unplace(found);
    // A step shown is a moment of its own for the next; a step back keeps
    // what is left of the one it had.
    if (shown > found->second.shown) found->second.since = now;
    found->second.shown = shown;
    if (!answering) place(found, now);
    at_cap = waiting_.size() >= cap_;
  }
  if (at_cap) changed_.notify_one();
}

UnauthenticatedSockets::Answering UnauthenticatedSockets::answering(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = waiting_.find(id);
  if (found == waiting_.end() || found->second.place == Place::Answering) return Answering(nullptr, 0);
  unplace(found);
  return Answering(this, id);
}

void UnauthenticatedSockets::answered(std::uint64_t id) {
  bool at_cap = false;
  {
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(id);
    if (found == waiting_.end() || found->second.place != Place::Answering) return;
    place(found, now_());
    at_cap = waiting_.size() >= cap_;
  }
  if (at_cap) changed_.notify_one();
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
