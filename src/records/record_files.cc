#include "records/record_files.h"

#include <charconv>

#include "json/writer.h"

namespace qv::records {

namespace {

template <class T>
void append_integer(std::string& out, T value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace

std::string format_meta_file(const SessionMetaFile& meta) { return json::dump_pretty(json::to_value(meta)); }

void append_log_line(std::string& out, uint64_t event_index, int64_t ts, const json::Json& event) {
  out += "{\"event_index\":";
  append_integer(out, event_index);
  out += ",\"ts\":";
  append_integer(out, ts);
  out += ",\"event\":";
  json::append(out, event);
  out += "}\n";
}

std::expected<SessionMetaFile, std::string> read_meta_file(std::string_view text) {
  auto meta = json::read_text<SessionMetaFile>(text);
  if (!meta) return std::unexpected(meta.error().text_with_path());
  return std::move(*meta);
}

std::expected<LogLine, std::string> read_log_line(std::string_view text) {
  auto line = json::read_text<LogLine>(text);
  if (!line) return std::unexpected(line.error().text_with_path());
  return std::move(*line);
}

}  // namespace qv::records
