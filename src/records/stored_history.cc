#include "records/stored_history.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace qv::records {

using json::Json;

TurnDetails turn_details(const std::vector<Json>& events, std::uint64_t turn_start) {
  if (turn_start >= events.size()) return std::unexpected(TurnDetailError::OutOfRange);
  if (event_kind(events[turn_start]) != "user_message") return std::unexpected(TurnDetailError::NotTurnStart);
  return collect_turn_details(events, turn_start);
}

std::optional<std::vector<Json>> IndexedHistory::read(std::size_t first, std::size_t end) {
  std::optional<std::vector<Json>> events = read_(first, end);
  if (events && events->size() != index_.block_end_position(end - 1) - index_.marks()[first].position) return std::nullopt;
  return events;
}

std::optional<HistoryPage> IndexedHistory::page(bool thin, std::optional<std::int64_t> before, std::uint64_t limit) {
  const std::uint64_t total = index_.total();
  std::uint64_t end = total;
  if (before) end = *before < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(*before), total);
  // The page opens at the limit-th "user_message" back from its end, never
  // further back than its event cap, found from the turns' marks alone.
  const std::uint64_t floor = end > kHistoryPageMaxEvents ? end - kHistoryPageMaxEvents : 0;
  const std::uint64_t turns = std::clamp<std::uint64_t>(limit, 1, kHistoryPageMaxTurns);
  const auto& marks = index_.marks();
  std::uint64_t from = floor;
  std::uint64_t counted = 0;
  for (std::size_t k = end > floor ? index_.block_of(end - 1) + 1 : 0; k-- > 0 && marks[k].position >= floor;) {
    if (!marks[k].turn) continue;
    from = marks[k].position;
    if (++counted == turns) break;
  }
  // Then back from its end a block at a time, as far as its byte cap lets
  // it reach: the events of a page are read, and hardly any more.
  std::vector<std::vector<Json>> parts;  // newest first
  PageBytes bytes;
  std::uint64_t start = end;
  for (std::size_t k = end > from ? index_.block_of(end - 1) + 1 : 0; k-- > 0 && start > from;) {
    std::optional<std::vector<Json>> events = read(k, k + 1);
    if (!events) return std::nullopt;
    const std::uint64_t base = marks[k].position;
    if (thin) {
      const auto turn = index_.turn_at_or_before(base);
      thin_history_window(*events, base, turn ? marks[*turn].position : 0);
    }
    const std::uint64_t upto = std::min(end, index_.block_end_position(k));
    const std::uint64_t lowest = std::max(from, base);
    std::uint64_t p = upto;
    while (p > lowest && bytes.fits((*events)[p - 1 - base])) --p;
    events->erase(events->begin() + static_cast<std::ptrdiff_t>(upto - base), events->end());
    events->erase(events->begin(), events->begin() + static_cast<std::ptrdiff_t>(p - base));
    parts.push_back(std::move(*events));
    start = p;
    if (p > lowest) break;  // the byte cap
  }
  HistoryPage page;
  page.history.reserve(end - start);
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    page.history.insert(page.history.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  }
  page.history_start = start;
  page.history_total = total;
  page.has_more_history = start > 0;
  return page;
}

std::optional<TurnRead> IndexedHistory::turn(std::uint64_t event_index) {
  const std::uint64_t total = index_.total();
  if (event_index >= total) return TurnRead(std::unexpected(TurnSliceError::OutOfRange));
  const auto last_done = index_.last_turn_done();
  if (!last_done || *last_done < event_index) return TurnRead(std::unexpected(TurnSliceError::NotComplete));
  const auto& marks = index_.marks();
  const std::size_t first = index_.turn_at_or_before(event_index).value_or(0);
  const std::uint64_t start = marks[first].position;
  // Read up to the event's own block, then a block at a time until the
  // "turn_done" that ends the turn, which the index says is there.
  std::vector<Json> events;
  std::size_t next = first;
  std::size_t upto = index_.block_of(event_index) + 1;
  for (;;) {
    std::optional<std::vector<Json>> more = read(next, upto);
    if (!more) return std::nullopt;
    events.insert(events.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
    for (std::uint64_t p = std::max(marks[next].position, event_index); p < start + events.size(); ++p) {
      if (event_kind(events[p - start]) != "turn_done") continue;
      events.resize(p - start + 1);
      TurnSlice slice;
      slice.history = std::move(events);
      slice.history_start = start;
      slice.history_total = total;
      slice.event_index = event_index;
      slice.has_more_history = start > 0;
      return TurnRead(std::move(slice));
    }
    // The "turn_done" the index promised is not where it said.
    if (upto == marks.size()) return std::nullopt;
    next = upto++;
  }
}

std::optional<TurnDetails> IndexedHistory::details(std::uint64_t turn_start) {
  if (turn_start >= index_.total()) return TurnDetails(std::unexpected(TurnDetailError::OutOfRange));
  const std::size_t k = index_.block_of(turn_start);
  const auto& mark = index_.marks()[k];
  if (mark.position != turn_start || !mark.turn) return TurnDetails(std::unexpected(TurnDetailError::NotTurnStart));
  std::optional<std::vector<Json>> turn = read(k, index_.next_turn(k));
  if (!turn) return std::nullopt;
  return TurnDetails(collect_turn_details(*turn, turn_start, turn_start));
}

}  // namespace qv::records
