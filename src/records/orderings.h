// The fixed orders of listed records: sessions, recent launches, terminal
// launch options and folder entries. Each is a comparison for a stable sort.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace qv::records {

// The integer `updated_at` of an object; 0 when missing, not an integer
// (5.0 and "5" included) or above 2^63 - 1.
int64_t updated_at_key(const json::Json& element);

// Newest `updated_at` first, then `id` by bytes (a missing id is empty).
std::weak_ordering order_by_updated_at_then_id(const json::Json& a, const json::Json& b);

// Newest `updated_at` first; equal keys compare equal.
std::weak_ordering order_by_updated_at(const json::Json& a, const json::Json& b);

// A stable sort of `list` by order_by_updated_at_then_id, each element's keys
// read once (a long list's comparisons would otherwise search every object).
void sort_by_updated_at_then_id(std::vector<json::Json>& list);

// The two keys order_by_updated_at_then_id reads of an element, for lists
// whose elements are not held as values.
struct UpdatedAtThenIdKey {
  int64_t updated_at = 0;
  std::string_view id;  // empty when missing or not a text
};
UpdatedAtThenIdKey updated_at_then_id_key(const json::Json& element);

// The positions of `keys` in the order of a stable sort by those keys.
std::vector<size_t> stable_order_by_updated_at_then_id(std::span<const UpdatedAtThenIdKey> keys);

// 0 opencode, 1 claude, 2 codex, 3 gemini, 4 aider, 5 anything else.
int discovered_cli_rank(std::string_view id);

// The fields of a terminal launch option that its order reads.
struct LaunchOptionKey {
  std::string_view source;  // "shell", "discovered", "recent" or "manual"
  std::optional<int64_t> last_used_at;
  std::optional<uint64_t> use_count;
  std::string_view id;
  std::string_view label;
};

// The shell first (by label), then used options (latest first, then higher
// use count, then label), then the rest by discovered rank and label.
std::weak_ordering order_launch_options(const LaunchOptionKey& a, const LaunchOptionKey& b);

// Folders before files, then names by bytes.
std::weak_ordering order_dir_entries(std::string_view a_name, bool a_is_file, std::string_view b_name, bool b_is_file);

}  // namespace qv::records
