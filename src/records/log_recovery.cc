#include "records/log_recovery.h"

#include <limits>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/utf8.h"
#include "json/parser.h"
#include "records/log_index.h"
#include "records/log_target.h"
#include "records/record_files.h"

namespace qv::records {
namespace {

struct Line {
  std::string_view text;  // without its line feed and one carriage return before it
  uint64_t end = 0;       // offset just past the line feed, or the end of the text
  bool terminated = false;
};

// A log's lines one at a time: cut at line feeds, one carriage return
// before a line feed removed; a final piece without a line feed is a line
// only when non-empty.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  std::optional<Line> next() {
    if (pos_ >= text_.size()) return std::nullopt;
    const size_t lf = text_.find('\n', pos_);
    if (lf == std::string_view::npos) {
      Line line{text_.substr(pos_), text_.size(), false};
      pos_ = text_.size();
      return line;
    }
    std::string_view text = text_.substr(pos_, lf - pos_);
    if (text.ends_with('\r')) text.remove_suffix(1);
    pos_ = lf + 1;
    return Line{text, pos_, true};
  }
  // Whether the line given last was the log's last.
  bool done() const { return pos_ >= text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Follows one line through the tokenizer for quick_event_index: the log
// line's own members are checked as the record reader checks them, the
// event and unknown members only for their syntax. What coalescing reads of
// the event is taken on the way, a member given twice by its last value, as
// the reader keeps it.
class LineCheck {
 public:
  void on_null(size_t, size_t) { scalar(false); }
  void on_bool(bool, size_t, size_t) { scalar(false); }
  void on_uint(uint64_t v, size_t, size_t) {
    if (depth_ != 1) return scalar(false);
    if (member_ == Member::index) index_ = v;
    if (member_ == Member::ts && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) sure_ = false;
  }
  void on_int(int64_t, size_t, size_t) { scalar(member_ == Member::ts); }
  void on_double(double, size_t, size_t) { scalar(false); }
  void on_string(std::string_view v, size_t, size_t) {
    if (depth_ == 2 && in_event_) return event_text(v);
    scalar(false);
  }
  void begin_array(size_t) {
    container();
    ++depth_;
  }
  void end_array(size_t) { --depth_; }
  void begin_object(size_t) {
    if (depth_ != 0) container();
    if (depth_ == 1 && member_ == Member::event) in_event_ = event_object_ = true;
    ++depth_;
  }
  template <class P>
  bool on_key(std::string_view key, size_t, size_t, P&) {
    if (depth_ == 2 && in_event_) {
      field_ = key == "t" ? Field::t : key == "session_id" ? Field::session : key == "kind" ? Field::kind
             : key == "data" ? Field::data : Field::other;
      return true;
    }
    if (depth_ != 1) return true;
    member_ = key == "event_index" ? Member::index : key == "ts" ? Member::ts : key == "event" ? Member::event : Member::other;
    if (member_ == Member::other) return true;
    bool& seen = seen_[static_cast<int>(member_)];
    // Given twice: the reader's own error.
    if (seen) sure_ = false;
    seen = true;
    return sure_;
  }
  void end_object(size_t) {
    if (--depth_ == 1) in_event_ = false;
  }

  // Ready for the next line, keeping the room of the texts taken.
  void reset() {
    depth_ = 0;
    member_ = Member::other;
    seen_[0] = seen_[1] = seen_[2] = false;
    sure_ = true;
    index_ = 0;
    in_event_ = event_object_ = false;
    field_ = Field::other;
    kind_ = EventShape::Kind::other;
    session_.clear();
    chunk_kind_.clear();
    data_bytes_ = 0;
  }

  // The line's event_index when the whole of it checked out.
  std::optional<uint64_t> result() const {
    if (!sure_ || !seen_[0] || !seen_[1] || !seen_[2]) return std::nullopt;
    return index_;
  }

  // What coalescing reads of the line's event; valid until the next line.
  EventShape shape() const {
    EventShape shape;
    if (!event_object_) return shape;
    shape.kind = kind_;
    if (kind_ == EventShape::Kind::chunk) {
      shape.session_id = session_;
      shape.chunk_kind = chunk_kind_;
      shape.data_bytes = data_bytes_;
    }
    return shape;
  }

 private:
  enum class Member { index, ts, event, other };
  enum class Field { t, session, kind, data, other };

  // A scalar: at the top of a log line only where `fits` says so.
  void scalar(bool fits) {
    if (depth_ == 2 && in_event_) event_text(std::nullopt);
    if (depth_ == 0 || (depth_ == 1 && (member_ == Member::index || member_ == Member::ts) && !fits)) sure_ = false;
  }
  // An array, or an object inside the line: never a log line's number, and
  // the array form of the record is left to the reader.
  void container() {
    if (depth_ == 2 && in_event_) event_text(std::nullopt);
    if (depth_ == 0 || (depth_ == 1 && (member_ == Member::index || member_ == Member::ts))) sure_ = false;
  }
  // A member of the event's own object: text, or anything else.
  void event_text(std::optional<std::string_view> text) {
    switch (field_) {
      case Field::t:
        kind_ = !text                      ? EventShape::Kind::other
                : *text == "user_message" ? EventShape::Kind::user_message
                : *text == "turn_done"    ? EventShape::Kind::turn_done
                : *text == "chunk"        ? EventShape::Kind::chunk
                                          : EventShape::Kind::other;
        break;
      case Field::session:
        session_.assign(text.value_or(std::string_view{}));
        break;
      case Field::kind:
        chunk_kind_.assign(text.value_or(std::string_view{}));
        break;
      case Field::data:
        data_bytes_ = text ? text->size() : 0;
        break;
      case Field::other:
        break;
    }
  }

  int depth_ = 0;
  Member member_ = Member::other;
  bool seen_[3] = {};
  bool sure_ = true;
  uint64_t index_ = 0;
  bool in_event_ = false;      // inside the event's own object
  bool event_object_ = false;  // the event is an object
  Field field_ = Field::other;
  EventShape::Kind kind_ = EventShape::Kind::other;
  std::string session_;
  std::string chunk_kind_;
  uint64_t data_bytes_ = 0;
};

// The event_index of a line that is surely a valid log line, without
// building its event; none when the strict reader has to look. One for a
// whole log, so its tokenizer's room is kept from line to line.
class QuickCheck {
 public:
  std::optional<uint64_t> event_index(std::string_view line) {
    check_.reset();
    parser_.reset(line);
    if (!parser_.parse_document()) return std::nullopt;
    return check_.result();
  }
  // What coalescing reads of the event of the line checked last.
  EventShape shape() const { return check_.shape(); }

 private:
  LineCheck check_;
  json::detail::Parser<LineCheck> parser_{{}, check_};
};

// The checks of recover_log, on at most `max_lines` lines; `keep` gets each
// kept line's event, or its shape alone when it wants no events. `quiet`
// leaves the problems unsaid.
template <class Keep>
LogPrefix scan_log(std::string_view text, std::string_view session_id, Keep keep, bool quiet = false,
                   uint64_t max_lines = std::numeric_limits<uint64_t>::max()) {
  LogPrefix out;
  Lines lines(text);
  QuickCheck quick;
  uint64_t expected = 0;
  for (uint64_t i = 0; i < max_lines; ++i) {
    const std::optional<Line> next = lines.next();
    if (!next) break;
    const Line& line = *next;
    const bool last = lines.done();
    const uint64_t start = out.end;
    std::string error;
    if (!keep.wants_events()) {
      // What surely reads as a log line needs no second look.
      if (auto index = quick.event_index(line.text); index && *index == expected) {
        keep.shape(quick.shape(), start, line.end);
        ++out.lines;
        out.end = line.end;
        out.open_tail = !line.terminated;
        ++expected;
        continue;
      }
    }
    if (!core::is_valid_utf8(line.text)) {
      error = "stream did not contain valid UTF-8";
    } else if (core::is_blank(line.text)) {
      if (!last && !quiet) {
        core::log::error(kTarget, "unexpected blank log line mid-file; truncating history at last good event",
                         {{"session_id", session_id}, {"line_no", i}});
      }
      break;
    } else if (auto read = read_log_line(line.text); !read) {
      error = std::move(read.error());
    } else if (read->event_index != expected) {
      if (!quiet) {
        core::log::error(kTarget, "log event_index gap; truncating history at last good event",
                         {{"session_id", session_id}, {"expected", expected}, {"got", read->event_index}});
      }
      break;
    } else {
      keep.event(std::move(read->event), start, line.end);
      ++out.lines;
      out.end = line.end;
      out.open_tail = !line.terminated;
      ++expected;
      continue;
    }
    if (quiet) break;
    if (last) {
      core::log::warn(kTarget, "dropping truncated trailing log line", {{"error", error}, {"session_id", session_id}});
    } else {
      core::log::error(kTarget, "corrupt mid-file log line; truncating history at last good event",
                       {{"error", error}, {"session_id", session_id}, {"line_no", i}});
    }
    break;
  }
  out.dropped = out.end < text.size();
  return out;
}

struct KeepIndex {
  LogIndex& index;
  static bool wants_events() { return false; }
  void shape(const EventShape& shape, uint64_t start, uint64_t end) { index.add(shape, start, end); }
  void event(const json::Json& event, uint64_t start, uint64_t end) { index.add(event, start, end); }
};

struct KeepEvents {
  std::vector<json::Json>& events;
  std::vector<uint64_t>* line_ends;
  static bool wants_events() { return true; }
  void shape(const EventShape&, uint64_t, uint64_t) {}
  void event(json::Json event, uint64_t, uint64_t end) {
    events.push_back(std::move(event));
    if (line_ends) line_ends->push_back(end);
  }
};

}  // namespace

RecoveredLog recover_log(std::string_view text, std::string_view session_id) {
  RecoveredLog out;
  const LogPrefix prefix = scan_log(text, session_id, KeepEvents{out.events, &out.line_ends});
  out.open_tail = prefix.open_tail;
  out.dropped = prefix.dropped;
  return out;
}

IndexedLog index_log(std::string_view text, std::string_view session_id) {
  IndexedLog out;
  out.prefix = scan_log(text, session_id, KeepIndex{out.index});
  return out;
}

IndexedLog reindex_log(std::string_view text, uint64_t lines) {
  IndexedLog out;
  out.prefix = scan_log(text, {}, KeepIndex{out.index}, true, lines);
  return out;
}

std::optional<std::vector<json::Json>> read_log_range(std::string_view text, uint64_t first_index, uint64_t count) {
  std::vector<json::Json> events;
  events.reserve(count);
  Lines lines(text);
  while (events.size() < count) {
    const std::optional<Line> line = lines.next();
    if (!line) return std::nullopt;
    auto read = read_log_line(line->text);
    if (!read || read->event_index != first_index + events.size()) return std::nullopt;
    events.push_back(std::move(read->event));
  }
  if (!lines.done()) return std::nullopt;
  return events;
}

ReadBack read_log_events(std::string_view text, uint64_t lines) {
  ReadBack out;
  out.prefix = scan_log(text, {}, KeepEvents{out.events, nullptr}, true, lines);
  return out;
}

}  // namespace qv::records
