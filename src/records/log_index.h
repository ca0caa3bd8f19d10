// Where a session log's turns begin: what a page read needs to know of a
// stored log without holding its events. A few numbers a turn, and, in a
// long turn, as many again every few hundred events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "json/json.h"

namespace qv::records {

// What coalescing and turn finding read of one event.
struct EventShape {
  enum class Kind : std::uint8_t { other, user_message, turn_done, chunk };
  Kind kind = Kind::other;
  // A chunk's members as coalescing reads them: "" (0 bytes) when not text.
  std::string_view session_id;
  std::string_view chunk_kind;
  std::uint64_t data_bytes = 0;

  // Views into `event`, which must outlive the shape.
  static EventShape of(const json::Json& event);
};

// A log file as it was last seen: a log changed by another hand since then
// (cut, rewritten, appended to) shows a different stamp.
struct LogStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;

  static LogStamp of(const struct stat& st);
  bool operator==(const LogStamp&) const = default;
};

class LogIndex {
 public:
  // A place where coalescing can start afresh: the first event of the log,
  // every "user_message", and in a long turn a chunk or other event that
  // opens a coalesced event once the block before it has grown long.
  struct Mark {
    std::uint64_t offset = 0;    // of the event's line in the log
    std::uint64_t raw = 0;       // the event's event_index
    std::uint64_t position = 0;  // its position in the coalesced history
    bool turn = false;           // a "user_message"
  };

  // A block ends at the first event that opens a coalesced event once the
  // block holds this many coalesced events or log bytes.
  static constexpr std::uint64_t kBlockEvents = 256;
  static constexpr std::uint64_t kBlockBytes = 256 * 1024;

  // The next event, whose line runs from `offset` to `end` (its line feed
  // included). Events kept in memory rather than the log pass the log's end
  // for both.
  void add(const EventShape& shape, std::uint64_t offset, std::uint64_t end);
  void add(const json::Json& event, std::uint64_t offset, std::uint64_t end) {
    add(EventShape::of(event), offset, end);
  }

  std::uint64_t events() const { return events_; }  // as logged, one a line
  std::uint64_t total() const { return total_; }    // coalesced
  std::uint64_t end() const { return end_; }        // byte offset past the last line
  const std::vector<Mark>& marks() const { return marks_; }
  // The coalesced position of the last "turn_done".
  std::optional<std::uint64_t> last_turn_done() const { return last_turn_done_; }

  // Blocks are numbered by their first mark; block k runs up to mark k + 1.
  std::size_t block_of(std::uint64_t position) const;  // position < total()
  std::uint64_t block_end_position(std::size_t k) const;
  std::uint64_t block_end_raw(std::size_t k) const;
  std::uint64_t block_end_offset(std::size_t k) const;
  // The block of the latest "user_message" at or before `position`.
  std::optional<std::size_t> turn_at_or_before(std::uint64_t position) const;
  // The block of the next "user_message" after block k, or marks().size().
  std::size_t next_turn(std::size_t k) const;

  // The log file the index was built or last extended against.
  std::optional<LogStamp> stamp;

 private:
  std::vector<Mark> marks_;
  std::uint64_t events_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t end_ = 0;
  std::optional<std::uint64_t> last_turn_done_;
  // The chunk the history ends with, which the next chunk may join.
  bool in_chunk_ = false;
  std::string last_session_;
  std::string last_kind_;
  std::uint64_t last_bytes_ = 0;
};

}  // namespace qv::records
