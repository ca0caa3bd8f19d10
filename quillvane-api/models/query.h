// Query strings read into the query records: form-urlencoded pairs grouped by
// name, a repeated field refused, empty optional values absent, integers in
// the field's width.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane-api/models/requests.h"

namespace qv::api {

// "event_index: invalid digit found in string", "missing field `path`".
struct QueryError {
  std::string path;  // the field's name; empty for a missing field
  std::string message;
  std::string text() const { return path.empty() ? message : path + ": " + message; }
};

// A decimal integer as the query reads it: an optional sign, then digits only.
std::expected<int64_t, std::string> parse_query_integer(std::string_view text, int64_t min, int64_t max);

std::expected<DaemonIdQueryParams, QueryError> parse_daemon_id_query(std::string_view query);
std::expected<ListDirQueryParams, QueryError> parse_list_dir_query(std::string_view query);
std::expected<GetLaunchPrefsQueryParams, QueryError> parse_launch_prefs_query(std::string_view query);
std::expected<GetModelOptionOrderQueryParams, QueryError> parse_model_option_order_query(std::string_view query);
std::expected<LoadHistoryQueryParams, QueryError> parse_load_history_query(std::string_view query);
std::expected<LoadTurnQueryParams, QueryError> parse_load_turn_query(std::string_view query);

// The reader of each record, for code that picks it by type.
template <class Q>
std::expected<Q, QueryError> parse_query(std::string_view query);
template <>
inline std::expected<DaemonIdQueryParams, QueryError> parse_query(std::string_view q) {
  return parse_daemon_id_query(q);
}
template <>
inline std::expected<ListDirQueryParams, QueryError> parse_query(std::string_view q) {
  return parse_list_dir_query(q);
}
template <>
inline std::expected<GetLaunchPrefsQueryParams, QueryError> parse_query(std::string_view q) {
  return parse_launch_prefs_query(q);
}
template <>
inline std::expected<GetModelOptionOrderQueryParams, QueryError> parse_query(std::string_view q) {
  return parse_model_option_order_query(q);
}
template <>
inline std::expected<LoadHistoryQueryParams, QueryError> parse_query(std::string_view q) {
  return parse_load_history_query(q);
}
template <>
inline std::expected<LoadTurnQueryParams, QueryError> parse_query(std::string_view q) {
  return parse_load_turn_query(q);
}

}  // namespace qv::api
