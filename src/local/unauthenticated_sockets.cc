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

UnauthenticatedSockets::Entry UnauthenticatedSockets::admit(async::asio::any_io_executor strand, std::string source,
                                                            std::function<void()> on_entry) {
  Entry entry{Admission::Refused, Ticket()};
  std::vector<Waiting> displaced;
  std::vector<Waiting> entering;
  bool lined = false;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    if (room() >= cap_) end_moments(now);
    // Those waiting in a line come first.
    if (!lined_.empty()) let_in_lined(now, displaced, entering);
    const Decision decision = decide(source);
    if (decision.kind == Decision::Refuse || decision.kind == Decision::NoRoom) {
      entry.admission = decision.kind == Decision::Refuse ? Admission::Refused : Admission::NoRoom;
    } else {
      if (decision.chosen) displaced.push_back(take(*decision.chosen));
      Ticket& ticket = entry.ticket;
      ticket.close_ = std::make_shared<std::function<void()>>();
      ticket.pool_ = this;
      ticket.id_ = next_id_++;
      const auto from = sources_.try_emplace(std::move(source)).first;
      const auto at = waiting_.emplace(ticket.id_, Waiting{std::move(strand), ticket.close_, from}).first;
      if (decision.kind == Decision::Line) {
        at->second.on_entry = std::move(on_entry);
        line_up(at);
        entry.admission = Admission::Lined;
        lined = true;
      } else {
        index(at, now);
        entry.admission = Admission::Entered;
      }
    }
  }
  if (lined) line_changed_.notify_one();
  carry_out(std::move(displaced), std::move(entering), "unauthenticated socket limit reached; closing one");
  return entry;
}

UnauthenticatedSockets::Ticket UnauthenticatedSockets::enter(async::asio::any_io_executor strand, std::string source) {
  Ticket ticket;
  std::vector<Waiting> displaced;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    if (room() >= cap_) {
      end_moments(now);
      if (const Decision decision = decide(source); decision.kind == Decision::Close) {
        displaced.push_back(take(*decision.chosen));
      }
    }
    ticket.close_ = std::make_shared<std::function<void()>>();
    ticket.pool_ = this;
    ticket.id_ = next_id_++;
    const auto from = sources_.try_emplace(std::move(source)).first;
    index(waiting_.emplace(ticket.id_, Waiting{std::move(strand), ticket.close_, from}).first, now);
  }
  carry_out(std::move(displaced), {}, "unauthenticated socket limit reached; closing one");
  return ticket;
}

UnauthenticatedSockets::Decision UnauthenticatedSockets::decide(std::string_view newcomer) {
  if (room() < cap_) return {Decision::Enter};
  const auto found = sources_.find(newcomer);
  const Source* own = found != sources_.end() ? &found->second : nullptr;
  const std::size_t holds = (own ? own->size : 0) + 1;
  const std::size_t others = most_held_besides(own);
  if (holds > others) {
    // Its own address holds the most: one of its own goes, or it waits
    // behind its own, or it goes.
    if (own && own->line.empty()) {
      if (auto mine = own_to_close(*own)) return {Decision::Close, *mine};
    }
    return line_place(own);
  }
  if (auto chosen = past_to_close(own, holds)) return {Decision::Close, *chosen};
  if (others > holds) {
    if (auto chosen = of_one_holding_more(holds)) return {Decision::Close, *chosen};
  }
  // As many as any other already, none of which may go: it waits behind
  // its own rather than hold up the listener's queue, which only a room
  // full of addresses holding one each may do.
  if (holds > 1) return line_place(own);
  return {Decision::NoRoom};
}

UnauthenticatedSockets::Decision UnauthenticatedSockets::line_place(const Source* own) {
  if (lined_.size() < line_cap_) return {Decision::Line};
  const std::size_t mine = own ? own->line.size() : 0;
  const Source* longest = nullptr;
  for (std::string_view name : lining_) {
    const Source& source = sources_.find(name)->second;
    if (!longest || source.line.size() > longest->line.size()) longest = &source;
  }
  if (longest && longest->line.size() > mine + 1) {
    return {Decision::Line, waiting_.find(*longest->line.rbegin())};
  }
  return {Decision::Refuse};
}

std::size_t UnauthenticatedSockets::most_held_besides(const Source* source) const {
  for (auto it = by_size_.rbegin(); it != by_size_.rend(); ++it) {
    if (it->second != source) return it->first;
  }
  return 0;
}

std::optional<UnauthenticatedSockets::WaitingMap::iterator> UnauthenticatedSockets::own_to_close(const Source& source) {
  std::size_t showing_less = 0;
  for (std::size_t shown = 0; shown < kStandings; showing_less += within_[shown], ++shown) {
    if (past_[shown] <= showing_less || source.past_moment[shown].empty()) continue;
    return waiting_.find(*source.past_moment[shown].begin());
  }
  return std::nullopt;
}

std::optional<UnauthenticatedSockets::WaitingMap::iterator> UnauthenticatedSockets::past_to_close(
    const Source* newcomer, std::size_t newcomer_holds) {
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
    if (newcomer && !newcomer->past_moment[shown].empty()) {
      first = std::min(first, Rank{newcomer_holds, *newcomer->past_moment[shown].begin()});
    }
    // A host never loses a socket to one holding more, the newcomer counted
    // with its own; but one that showed nothing valid and is past its
    // moment may go whatever another holds.
    if (first.held < newcomer_holds && shown != static_cast<std::size_t>(Shown::Nothing)) continue;
    // Holding more goes first; between sources holding as many, having
    // shown less (the standings come least first).
    if (!best || first.held > best->held) best = first;
  }
  if (!best) return std::nullopt;
  return waiting_.find(best->id);
}

std::optional<UnauthenticatedSockets::WaitingMap::iterator> UnauthenticatedSockets::of_one_holding_more(
    std::size_t newcomer_holds) {
  for (auto it = by_size_.rbegin(); it != by_size_.rend() && it->first > newcomer_holds; ++it) {
    const Source& source = *it->second;
    for (std::size_t shown = 0; shown < kStandings; ++shown) {
      const auto& within = source.within_moment[shown];
      const auto& past = source.past_moment[shown];
      if (within.empty() && past.empty()) continue;
      // The oldest of the two.
      const std::uint64_t id = past.empty() || (!within.empty() && *within.begin() < *past.begin())
                                   ? *within.begin() : *past.begin();
      return waiting_.find(id);
    }
  }
  return std::nullopt;
}

UnauthenticatedSockets::Clock::duration UnauthenticatedSockets::until_room(std::optional<std::string_view> newcomer) {
  // With every one being answered, an answer (`changed`) makes room; this
  // only bounds a wait for it that was missed.
  constexpr Clock::duration kLookAgain = std::chrono::milliseconds(100);
  std::lock_guard lock(mutex_);
  if (room() < cap_) return Clock::duration::zero();
  const Clock::time_point now = now_();
  end_moments(now);
  if (decide(newcomer.value_or(std::string_view())).kind != Decision::NoRoom) return Clock::duration::zero();
  // Till the first moment ends, or an answer.
  if (in_moment_.empty()) return std::max(moment_, kLookAgain);
  return in_moment_.begin()->first + moment_ - now;
}

std::optional<UnauthenticatedSockets::Clock::duration> UnauthenticatedSockets::let_in_lined() {
  constexpr Clock::duration kLookAgain = std::chrono::milliseconds(100);
  std::vector<Waiting> displaced;
  std::vector<Waiting> entering;
  std::optional<Clock::duration> next;
  {
    std::lock_guard lock(mutex_);
    if (lined_.empty()) return std::nullopt;
    const Clock::time_point now = now_();
    end_moments(now);
    let_in_lined(now, displaced, entering);
    if (!lined_.empty()) {
      // Till the next moment ends; one being answered tells as it is answered.
      next = in_moment_.empty() ? kLookAgain : in_moment_.begin()->first + moment_ - now;
    }
  }
  carry_out(std::move(displaced), std::move(entering), "unauthenticated socket limit reached; closing one");
  return next;
}

void UnauthenticatedSockets::let_in_lined(Clock::time_point now, std::vector<Waiting>& displaced,
                                          std::vector<Waiting>& entering) {
  while (!lined_.empty()) {
    if (room() < cap_) {
      enter_from_line(waiting_.find(*lined_.begin()), now, entering);
      continue;
    }
    // The line whose address has one that may go; the first come of those.
    std::optional<std::pair<std::uint64_t, WaitingMap::iterator>> first;
    for (std::string_view name : lining_) {
      const Source& source = sources_.find(name)->second;
      if (first && *source.line.begin() > first->first) continue;
      if (auto mine = own_to_close(source)) first.emplace(*source.line.begin(), *mine);
    }
    if (!first) return;
    displaced.push_back(take(first->second));
    enter_from_line(waiting_.find(first->first), now, entering);
  }
}

void UnauthenticatedSockets::enter_from_line(WaitingMap::iterator at, Clock::time_point now,
                                             std::vector<Waiting>& entering) {
  Source& source = at->second.source->second;
  source.line.erase(at->first);
  if (source.line.empty()) lining_.erase(at->second.source->first);
  lined_.erase(at->first);
  // Its moment begins as it enters.
  at->second.since = now;
  place(at, now);
  Waiting& one = entering.emplace_back();
  one.strand = at->second.strand;
  one.on_entry = std::move(at->second.on_entry);
}

void UnauthenticatedSockets::drop_lined() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    while (!lined_.empty()) {
      auto at = waiting_.find(*lined_.begin());
      dropped.push_back(std::move(at->second.on_entry));
      take(at);
    }
  }
  // What each held goes here, outside the lock: its ticket leaves.
}

std::size_t UnauthenticatedSockets::size() const {
  std::lock_guard lock(mutex_);
  return room();
}

std::size_t UnauthenticatedSockets::lined() const {
  std::lock_guard lock(mutex_);
  return lined_.size();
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
  Source& source = waiting.source->second;
  if (now - waiting.since < moment_) {
    source.within_moment[shown].insert(at->first);
    waiting.place = Place::Within;
    in_moment_.emplace(waiting.since, at->first);
    ++within_[shown];
    return;
  }
  waiting.place = Place::Past;
  source.past_moment[shown].insert(at->first);
  ++past_[shown];
  rerank(source, shown);
}

void UnauthenticatedSockets::unplace(WaitingMap::iterator at) {
  Waiting& waiting = at->second;
  const auto shown = static_cast<std::size_t>(waiting.shown);
  Source& source = waiting.source->second;
  if (waiting.place == Place::Within) {
    in_moment_.erase({waiting.since, at->first});
    --within_[shown];
    source.within_moment[shown].erase(at->first);
  } else if (waiting.place == Place::Past) {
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

void UnauthenticatedSockets::resize(Sources::iterator source, std::size_t size) {
  Source& counted = source->second;
  if (counted.size > 0) by_size_.erase({counted.size, &counted});
  counted.size = size;
  if (size > 0) by_size_.emplace(size, &counted);
  rerank(counted);
}

void UnauthenticatedSockets::index(WaitingMap::iterator at, Clock::time_point now) {
  resize(at->second.source, at->second.source->second.size + 1);
  at->second.since = now;
  place(at, now);
}

void UnauthenticatedSockets::line_up(WaitingMap::iterator at) {
  resize(at->second.source, at->second.source->second.size + 1);
  at->second.place = Place::Lined;
  at->second.source->second.line.insert(at->first);
  lining_.insert(at->second.source->first);
  lined_.insert(at->first);
}

void UnauthenticatedSockets::unindex(WaitingMap::iterator at) {
  const Sources::iterator source = at->second.source;
  if (at->second.place == Place::Lined) {
    source->second.line.erase(at->first);
    if (source->second.line.empty()) lining_.erase(source->first);
    lined_.erase(at->first);
  } else {
    unplace(at);
  }
  resize(source, source->second.size - 1);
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
  std::vector<Waiting> entering;
  std::vector<Waiting> displaced;
  std::function<void()> on_entry;
  {
    std::lock_guard lock(mutex_);
    if (auto found = waiting_.find(id); found != waiting_.end()) {
      at_cap = room() >= cap_;
      // A lined one's ticket left: what would have served it goes, outside the lock.
      on_entry = std::move(found->second.on_entry);
      const Sources::iterator source = found->second.source;
      // Its address, with a line, holds on after it.
      const bool own_line = found->second.place != Place::Lined && !source->second.line.empty();
      take(found);
      // The place one of an address's own leaves goes to its line first.
      if (own_line && room() < cap_) {
        enter_from_line(waiting_.find(*source->second.line.begin()), now_(), entering);
      }
      if (!lined_.empty()) let_in_lined(now_(), displaced, entering);
    }
  }
  if (at_cap) changed_.notify_one();
  carry_out(std::move(displaced), std::move(entering), "unauthenticated socket limit reached; closing one");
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
  carry_out(std::move(displaced), {}, "unauthenticated sockets' bytes over their limit; closing one");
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
    if (found == waiting_.end() || found->second.shown == shown || found->second.place == Place::Lined) return;
    const Clock::time_point now = now_();
    const bool answering = found->second.place == Place::Answering;
    if (!answering) unplace(found);
    // A step shown is a moment of its own for the next; a step back keeps
    // what is left of the one it had.
    if (shown > found->second.shown) found->second.since = now;
    found->second.shown = shown;
    if (!answering) place(found, now);
    at_cap = room() >= cap_;
  }
  if (at_cap) {
    changed_.notify_one();
    line_changed_.notify_one();
  }
}

UnauthenticatedSockets::Answering UnauthenticatedSockets::answering(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = waiting_.find(id);
  if (found == waiting_.end() || found->second.place == Place::Answering || found->second.place == Place::Lined) {
    return Answering(nullptr, 0);
  }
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
    at_cap = room() >= cap_;
  }
  if (at_cap) {
    changed_.notify_one();
    line_changed_.notify_one();
  }
}

void UnauthenticatedSockets::carry_out(std::vector<Waiting> displaced, std::vector<Waiting> entering,
                                       const char* why) {
  for (auto& one : displaced) {
    core::log::debug(kLogTarget, why, {{"limit", std::to_string(cap_)}, {"byte_limit", std::to_string(byte_cap_)}});
    boost::asio::post(one.strand, [close = std::move(one.close)] {
      if (auto alive = close.lock(); alive && *alive) (*alive)();
    });
  }
  for (auto& one : entering) {
    if (one.on_entry) boost::asio::post(one.strand, std::move(one.on_entry));
  }
}

}  // namespace qv::local
