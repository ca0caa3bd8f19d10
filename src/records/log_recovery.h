// Reading an event log back: the longest clean prefix of its lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "records/log_index.h"

namespace qv::records {

// Where the clean prefix of a log ends.
struct LogPrefix {
  uint64_t lines = 0;      // the kept lines
  uint64_t end = 0;        // byte offset just past the last of them (its line feed included)
  bool open_tail = false;  // the last kept line has no line feed after it
  bool dropped = false;    // bytes after the kept lines were left out
};

struct RecoveredLog {
  std::vector<json::Json> events;   // the kept events, in order
  std::vector<uint64_t> line_ends;  // byte offset just past each kept line (its line feed included)
  bool open_tail = false;           // the last kept line has no line feed after it
  bool dropped = false;             // bytes after the kept lines were left out
};

// Checks the lines in order and stops at the first one that is unreadable,
// blank (except a blank last line), not a log line, or out of sequence; the
// problem is logged under target quillvane::session_records with `session_id`.
RecoveredLog recover_log(std::string_view text, std::string_view session_id);

// A log's clean prefix, checked and logged as recover_log does it.
struct IndexedLog {
  LogPrefix prefix;
  LogIndex index;  // of the prefix: where its turns begin, not its events
};

// The same checks and messages, keeping no event: where the clean prefix
// ends, and where its turns begin.
IndexedLog index_log(std::string_view text, std::string_view session_id);

// Quietly, the index of the first `lines` lines, as far as they read back
// in sequence: a log the store wrote itself, looked at again.
IndexedLog reindex_log(std::string_view text, uint64_t lines);

struct ReadBack {
  std::vector<json::Json> events;
  LogPrefix prefix;  // the lines they came from
};

// Quietly, the events of the first `lines` lines, as far as they read back
// in sequence: what the store wrote itself.
ReadBack read_log_events(std::string_view text, uint64_t lines);

// Strictly, the events of exactly `count` lines numbered from `first_index`
// that make up the whole of `text` (the last may lack its line feed); none
// when `text` is anything else.
std::optional<std::vector<json::Json>> read_log_range(std::string_view text, uint64_t first_index, uint64_t count);

}  // namespace qv::records
