// The two record formats of a stored session: the metadata file (pretty JSON,
// replaced whole) and the event log (one compact JSON line per event).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.h"
#include "json/json.h"

namespace qv::records {

// Where the event log stands, as the metadata file last recorded it.
struct LogCheckpoint {
  uint32_t log_schema_version = 1;
  int64_t last_event_index = -1;  // number of events minus one
  std::string log_file;           // "log-<id>.jsonl", relative to the sessions folder
};

// meta-<id>.json
struct SessionMetaFile {
  uint32_t meta_schema_version = 1;
  json::Json session;  // the session description, any JSON value on read
  std::optional<std::string> acp_session_id;
  LogCheckpoint log;
};

// One line of log-<id>.jsonl.
struct LogLine {
  uint64_t event_index = 0;
  int64_t ts = 0;  // Unix epoch milliseconds of the batch that appended it
  json::Json event;
};

// Pretty text with no trailing line break.
std::string format_meta_file(const SessionMetaFile& meta);

// Appends {"event_index":..,"ts":..,"event":..} and one line feed.
void append_log_line(std::string& out, uint64_t event_index, int64_t ts, const json::Json& event);

// Strict readers; the error is the JSON reader's text (with field path and position).
std::expected<SessionMetaFile, std::string> read_meta_file(std::string_view text);
std::expected<LogLine, std::string> read_log_line(std::string_view text);

}  // namespace qv::records

namespace qv::json {

template <>
struct Record<records::LogCheckpoint> {
  static constexpr std::string_view name = "LogCheckpoint";
  static constexpr auto fields = std::tuple{req("log_schema_version", &records::LogCheckpoint::log_schema_version),
                                            req("last_event_index", &records::LogCheckpoint::last_event_index),
                                            req("log_file", &records::LogCheckpoint::log_file)};
};

template <>
struct Record<records::SessionMetaFile> {
  static constexpr std::string_view name = "SessionMetaFile";
  static constexpr auto fields = std::tuple{req("meta_schema_version", &records::SessionMetaFile::meta_schema_version),
                                            req("session", &records::SessionMetaFile::session),
                                            opt("acp_session_id", &records::SessionMetaFile::acp_session_id),
                                            req("log", &records::SessionMetaFile::log)};
};

template <>
struct Record<records::LogLine> {
  static constexpr std::string_view name = "LogLine";
  static constexpr auto fields = std::tuple{req("event_index", &records::LogLine::event_index),
                                            req("ts", &records::LogLine::ts), req("event", &records::LogLine::event)};
};

}  // namespace qv::json
