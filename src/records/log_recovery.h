// Reading an event log back: the longest clean prefix of its lines.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "json/json.h"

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

// The same checks and messages, keeping no event: where the clean prefix ends.
LogPrefix check_log(std::string_view text, std::string_view session_id);

struct ReadBack {
  std::vector<json::Json> events;
  LogPrefix prefix;  // the lines they came from
};

// Quietly, the events of the first `lines` lines, as far as they read back
// in sequence: what the store wrote itself.
ReadBack read_log_events(std::string_view text, uint64_t lines);

}  // namespace qv::records
