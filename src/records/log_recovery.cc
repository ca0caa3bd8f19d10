#include "records/log_recovery.h"

#include <limits>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/utf8.h"
#include "json/parser.h"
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
// event and unknown members only for their syntax.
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
  void on_string(std::string_view, size_t, size_t) { scalar(false); }
  void begin_array(size_t) {
    container();
    ++depth_;
  }
  void end_array(size_t) { --depth_; }
  void begin_object(size_t) {
    if (depth_ != 0) container();
    ++depth_;
  }
  template <class P>
  bool on_key(std::string_view key, size_t, size_t, P&) {
    if (depth_ != 1) return true;
    member_ = key == "event_index" ? Member::index : key == "ts" ? Member::ts : key == "event" ? Member::event : Member::other;
    if (member_ == Member::other) return true;
    bool& seen = seen_[static_cast<int>(member_)];
    // Given twice: the reader's own error.
    if (seen) sure_ = false;
    seen = true;
    return sure_;
  }
  void end_object(size_t) { --depth_; }

  // The line's event_index when the whole of it checked out.
  std::optional<uint64_t> result() const {
    if (!sure_ || !seen_[0] || !seen_[1] || !seen_[2]) return std::nullopt;
    return index_;
  }

 private:
  enum class Member { index, ts, event, other };

  // A scalar: at the top of a log line only where `fits` says so.
  void scalar(bool fits) {
    if (depth_ == 0 || (depth_ == 1 && (member_ == Member::index || member_ == Member::ts) && !fits)) sure_ = false;
  }
  // An array, or an object inside the line: never a log line's number, and
  // the array form of the record is left to the reader.
  void container() {
    if (depth_ == 0 || (depth_ == 1 && (member_ == Member::index || member_ == Member::ts))) sure_ = false;
  }

  int depth_ = 0;
  Member member_ = Member::other;
  bool seen_[3] = {};
  bool sure_ = true;
  uint64_t index_ = 0;
};

// The event_index of a line that is surely a valid log line, without
// building its event; none when the strict reader has to look. One for a
// whole log, so its tokenizer's room is kept from line to line.
class QuickCheck {
 public:
  std::optional<uint64_t> event_index(std::string_view line) {
    check_ = LineCheck{};
    parser_.reset(line);
    if (!parser_.parse_document()) return std::nullopt;
    return check_.result();
  }

 private:
  LineCheck check_;
  json::detail::Parser<LineCheck> parser_{{}, check_};
};

// The checks of recover_log; `keep` gets each kept line's event.
template <class Keep>
LogPrefix scan_log(std::string_view text, std::string_view session_id, Keep keep) {
  LogPrefix out;
  Lines lines(text);
  QuickCheck quick;
  uint64_t expected = 0;
  for (uint64_t i = 0;; ++i) {
    const std::optional<Line> next = lines.next();
    if (!next) break;
    const Line& line = *next;
    const bool last = lines.done();
    std::string error;
    if (!keep.wants_events()) {
      // What surely reads as a log line needs no second look.
      if (auto index = quick.event_index(line.text); index && *index == expected) {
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
      if (!last) {
        core::log::error(kTarget, "unexpected blank log line mid-file; truncating history at last good event",
                         {{"session_id", session_id}, {"line_no", i}});
      }
      break;
    } else if (auto read = read_log_line(line.text); !read) {
      error = std::move(read.error());
    } else if (read->event_index != expected) {
      core::log::error(kTarget, "log event_index gap; truncating history at last good event",
                       {{"session_id", session_id}, {"expected", expected}, {"got", read->event_index}});
      break;
    } else {
      keep.event(std::move(read->event), line.end);
      ++out.lines;
      out.end = line.end;
      out.open_tail = !line.terminated;
      ++expected;
      continue;
    }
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

struct KeepNothing {
  static bool wants_events() { return false; }
  void event(json::Json, uint64_t) {}
};

struct KeepEvents {
  RecoveredLog& log;
  static bool wants_events() { return true; }
  void event(json::Json event, uint64_t end) {
    log.events.push_back(std::move(event));
    log.line_ends.push_back(end);
  }
};

}  // namespace

RecoveredLog recover_log(std::string_view text, std::string_view session_id) {
  RecoveredLog out;
  const LogPrefix prefix = scan_log(text, session_id, KeepEvents{out});
  out.open_tail = prefix.open_tail;
  out.dropped = prefix.dropped;
  return out;
}

LogPrefix check_log(std::string_view text, std::string_view session_id) {
  return scan_log(text, session_id, KeepNothing{});
}

ReadBack read_log_events(std::string_view text, uint64_t lines) {
  ReadBack out;
  Lines all(text);
  while (out.events.size() < lines) {
    const std::optional<Line> line = all.next();
    if (!line) break;
    auto read = read_log_line(line->text);
    if (!read || read->event_index != out.events.size()) break;
    out.events.push_back(std::move(read->event));
    out.prefix = LogPrefix{out.events.size(), line->end, !line->terminated, false};
  }
  out.prefix.dropped = out.prefix.end < text.size();
  return out;
}

}  // namespace qv::records
