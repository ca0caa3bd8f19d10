#include "records/log_recovery.h"

#include <string>

#include "core/log.h"
#include "core/utf8.h"
#include "records/record_files.h"

namespace qv::records {

namespace {

constexpr std::string_view kTarget = "quillvane::session_records";

struct Line {
  std::string_view text;  // without its line feed and one carriage return before it
  uint64_t end = 0;       // offset just past the line feed, or the end of the text
  bool terminated = false;
};

// Splits at line feeds; a final piece without a line feed is a line only when non-empty.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back({text.substr(pos), text.size(), false});
      break;
    }
    std::string_view line = text.substr(pos, lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back({line, lf + 1, true});
    pos = lf + 1;
  }
  return lines;
}

}  // namespace

RecoveredLog recover_log(std::string_view text, std::string_view session_id) {
  RecoveredLog out;
  const std::vector<Line> lines = split_lines(text);
  uint64_t expected = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    const bool last = i + 1 == lines.size();
    std::string error;
    if (!core::is_valid_utf8(line.text)) {
      error = "stream did not contain valid UTF-8";
    } else if (core::is_blank(line.text)) {
      if (!last) {
        core::log::error(kTarget, "unexpected blank log line mid-file; truncating history at last good event",
                         {{"session_id", session_id}, {"line_no", static_cast<uint64_t>(i)}});
      }
      break;
    } else if (auto parsed = read_log_line(line.text); !parsed) {
      error = std::move(parsed.error());
    } else if (parsed->event_index != expected) {
      core::log::error(kTarget, "log event_index gap; truncating history at last good event",
                       {{"session_id", session_id}, {"expected", expected}, {"got", parsed->event_index}});
      break;
    } else {
      out.events.push_back(std::move(parsed->event));
      out.line_ends.push_back(line.end);
      out.open_tail = !line.terminated;
      ++expected;
      continue;
    }
    if (last) {
      core::log::warn(kTarget, "dropping truncated trailing log line", {{"error", error}, {"session_id", session_id}});
    } else {
      core::log::error(kTarget, "corrupt mid-file log line; truncating history at last good event",
                       {{"error", error}, {"session_id", session_id}, {"line_no", static_cast<uint64_t>(i)}});
    }
    break;
  }
  const uint64_t kept_end = out.line_ends.empty() ? 0 : out.line_ends.back();
  out.dropped = kept_end < text.size();
  return out;
}

}  // namespace qv::records
