#include "quillvane-api/models/query.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <vector>

#include "net/form_urlencoded.h"

namespace qv::api {

namespace {

// One field of a query record: its name, whether it must be given, and how
// one value is stored (an error message when it cannot be).
template <class R>
struct QueryField {
  std::string_view name;
  bool required;
  std::optional<std::string> (*store)(R&, const std::string&);
};

template <class I>
std::expected<I, std::string> parse_width(const std::string& value) {
  auto n = parse_query_integer(value, std::numeric_limits<I>::min(), std::numeric_limits<I>::max());
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<I>(*n);
}

// Stores into a member by its type: text, optional text, integer, optional integer.
template <class R, auto M>
std::optional<std::string> store(R& r, const std::string& value) {
  using T = std::remove_cvref_t<decltype(r.*M)>;
  if constexpr (std::is_same_v<T, std::string>) {
    r.*M = value;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (!value.empty()) r.*M = value;
  } else if constexpr (std::is_integral_v<T>) {
    auto n = parse_width<T>(value);
    if (!n) return n.error();
    r.*M = *n;
  } else {
    if (value.empty()) return std::nullopt;
    auto n = parse_width<typename T::value_type>(value);
    if (!n) return n.error();
    r.*M = *n;
  }
  return std::nullopt;
}

template <class R, auto M>
constexpr QueryField<R> field(std::string_view name) {
  using T = std::remove_cvref_t<decltype(std::declval<R&>().*M)>;
  constexpr bool optional = requires { typename T::value_type; }
  &&!std::is_same_v<T, std::string>;
  return {name, !optional, &store<R, M>};
}

template <class R>
std::expected<R, QueryError> read_query(std::string_view query, std::span<const QueryField<R>> fields) {
  net::FormPairs pairs = net::parse_form_urlencoded(query);
  // Names in the order of their first occurrence, each with its values.
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
  for (auto& [name, value] : pairs) {
    auto it = std::find_if(grouped.begin(), grouped.end(), [&](const auto& g) { return g.first == name; });
    if (it == grouped.end()) {
      grouped.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
    } else {
      it->second.push_back(std::move(value));
    }
  }
  R out{};
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [name, values] : grouped) {
    for (size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].name != name) continue;
      if (values.size() > 1) return std::unexpected(QueryError{name, "unsupported value"});
      if (auto err = fields[f].store(out, values.front())) return std::unexpected(QueryError{name, std::move(*err)});
      seen[f] = true;
      break;
    }
  }
  for (size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].required && !seen[f]) {
      return std::unexpected(QueryError{"", "missing field `" + std::string(fields[f].name) + "`"});
    }
  }
  return out;
}

}  // namespace

std::expected<int64_t, std::string> parse_query_integer(std::string_view text, int64_t min, int64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return std::unexpected("invalid digit found in string");
  }
  // Accumulates towards the sign's side, as far as the width allows, so an
  // overflow is reported before a later bad character.
  int64_t n = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const int d = c - '0';
    if (!negative) {
      if (n > (max - d) / 10) return std::unexpected("number too large to fit in target type");
      n = n * 10 + d;
    } else {
      if (n < (min + d) / 10) return std::unexpected("number too small to fit in target type");
      n = n * 10 - d;
    }
  }
  return n;
}

std::expected<DaemonIdQueryParams, QueryError> parse_daemon_id_query(std::string_view query) {
  using R = DaemonIdQueryParams;
  static constexpr std::array fields = {field<R, &R::daemon_id>("daemon_id")};
  return read_query<R>(query, fields);
}

std::expected<ListDirQueryParams, QueryError> parse_list_dir_query(std::string_view query) {
  using R = ListDirQueryParams;
  static constexpr std::array fields = {field<R, &R::daemon_id>("daemon_id"), field<R, &R::path>("path")};
  return read_query<R>(query, fields);
}

std::expected<GetLaunchPrefsQueryParams, QueryError> parse_launch_prefs_query(std::string_view query) {
  using R = GetLaunchPrefsQueryParams;
  static constexpr std::array fields = {field<R, &R::daemon_id>("daemon_id"), field<R, &R::agent_id>("agent_id"),
                                        field<R, &R::cwd>("cwd")};
  return read_query<R>(query, fields);
}

std::expected<GetModelOptionOrderQueryParams, QueryError> parse_model_option_order_query(std::string_view query) {
  using R = GetModelOptionOrderQueryParams;
  static constexpr std::array fields = {field<R, &R::daemon_id>("daemon_id"), field<R, &R::scope>("scope"),
                                        field<R, &R::session_id>("session_id")};
  return read_query<R>(query, fields);
}

std::expected<LoadHistoryQueryParams, QueryError> parse_load_history_query(std::string_view query) {
  using R = LoadHistoryQueryParams;
  static constexpr std::array fields = {field<R, &R::daemon_id>("daemon_id"), field<R, &R::before>("before"),
                                        field<R, &R::limit>("limit"),
                                        field<R, &R::thinning_version>("thinning_version")};
  return read_query<R>(query, fields);
}

std::expected<LoadTurnQueryParams, QueryError> parse_load_turn_query(std::string_view query) {
  using R = LoadTurnQueryParams;
  static constexpr std::array fields = {field<R, &R::daemon_id>("daemon_id"), field<R, &R::event_index>("event_index")};
  return read_query<R>(query, fields);
}

}  // namespace qv::api
