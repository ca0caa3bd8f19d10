// Pure functions over a session's history (JSON objects tagged by "t"):
// chunk coalescing, the newest page of whole turns, and the turn around an event.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace qv::records {

inline constexpr uint64_t kHistoryPageMaxTurns = 100;
inline constexpr uint64_t kHistoryPageMaxEvents = 1200;
inline constexpr uint64_t kHistoryPageMaxBytes = 245760;
inline constexpr uint64_t kChunkMergeMaxBytes = 16384;

// A member read as text, as coalescing reads a chunk's: "" when missing or
// not a string.
const std::string& text_member(const json::Json& event, const char* key);

// The event's "t" when it is an object with a string "t"; empty otherwise.
std::string_view event_kind(const json::Json& event);

// Whether a chunk of `session_id`, `kind` and `bytes` of data joins the
// chunk just before it in the coalesced history.
inline bool chunk_joins(std::string_view last_session, std::string_view last_kind, uint64_t last_bytes,
                        std::string_view session_id, std::string_view kind, uint64_t bytes) {
  return last_kind == kind && last_session == session_id && last_bytes + bytes <= kChunkMergeMaxBytes;
}

// Merges runs of adjacent chunks with equal "session_id" and "kind" while the
// joined "data" stays within 16384 bytes. Chunks come out as exactly
// {"t", "session_id", "kind", "data"}; other events are copied unchanged.
std::vector<json::Json> coalesce_history_chunks(const std::vector<json::Json>& events);
// The same over part of a history, such as the events from a coalesced start.
std::vector<json::Json> coalesce_history_span(std::span<const json::Json> events);

// Where each event of the coalesced history begins in `events`, computed
// without copying: coalescing the events from any of these positions on
// gives the same events as the tail of the whole coalesced history.
std::vector<uint64_t> coalesced_starts(std::span<const json::Json> events);

struct HistoryPage {
  std::vector<json::Json> history;
  uint64_t history_start = 0;
  uint64_t history_total = 0;
  bool has_more_history = false;
};

// The byte cap of a page, counted newest first as one compact JSON array:
// whether each event, added in turn, still fits. The newest always does.
class PageBytes {
 public:
  bool fits(const json::Json& event);

 private:
  uint64_t bytes_ = 2;  // the brackets
  bool first_ = true;
  std::string scratch_;
};

// The newest `limit` turns (0 counts as 1, at most 100) that end before
// `before`, within 1200 events and 245760 bytes of compact JSON; the newest
// event is always kept.
HistoryPage build_history_page(const std::vector<json::Json>& events, std::optional<int64_t> before, uint64_t limit);

struct TurnSlice {
  std::vector<json::Json> history;
  uint64_t history_start = 0;
  uint64_t history_total = 0;
  uint64_t event_index = 0;
  bool has_more_history = false;
};

enum class TurnSliceError { OutOfRange, NotComplete };

// From the "user_message" at or before `event_index` (else 0) through the
// first "turn_done" at or after it.
std::expected<TurnSlice, TurnSliceError> slice_turn_history(const std::vector<json::Json>& events,
                                                            uint64_t event_index);

}  // namespace qv::records
