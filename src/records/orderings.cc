#include "records/orderings.h"

#include <algorithm>
#include <limits>

namespace qv::records {

namespace {

std::string_view id_key(const json::Json& element) {
  if (!element.is_object()) return {};
  auto it = element.find("id");
  if (it == element.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Byte order, the shorter of two texts first when one is a prefix of the other.
std::weak_ordering compare_text(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

}  // namespace

int64_t updated_at_key(const json::Json& element) {
  if (!element.is_object()) return 0;
  auto it = element.find("updated_at");
  if (it == element.end()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

namespace {

// Newest first: the greater key sorts as the smaller element.
std::weak_ordering compare_keys(const UpdatedAtThenIdKey& a, const UpdatedAtThenIdKey& b) {
  if (auto c = b.updated_at <=> a.updated_at; c != 0) return c;
  return compare_text(a.id, b.id);
}

}  // namespace

UpdatedAtThenIdKey updated_at_then_id_key(const json::Json& element) {
  return {updated_at_key(element), id_key(element)};
}

std::weak_ordering order_by_updated_at_then_id(const json::Json& a, const json::Json& b) {
  return compare_keys(updated_at_then_id_key(a), updated_at_then_id_key(b));
}

std::weak_ordering order_by_updated_at(const json::Json& a, const json::Json& b) {
  return updated_at_key(b) <=> updated_at_key(a);
}

std::vector<size_t> stable_order_by_updated_at_then_id(std::span<const UpdatedAtThenIdKey> keys) {
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The position breaks ties, which makes the unstable sort stable.
  std::sort(order.begin(), order.end(), [&keys](size_t a, size_t b) {
    if (auto c = compare_keys(keys[a], keys[b]); c != 0) return c < 0;
    return a < b;
  });
  return order;
}

void sort_by_updated_at_then_id(std::vector<json::Json>& list) {
  // Each element's keys are read once.
  std::vector<UpdatedAtThenIdKey> keys;
  keys.reserve(list.size());
  for (const json::Json& element : list) keys.push_back(updated_at_then_id_key(element));
  std::vector<json::Json> sorted;
  sorted.reserve(list.size());
  for (size_t i : stable_order_by_updated_at_then_id(keys)) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

int discovered_cli_rank(std::string_view id) {
  constexpr std::string_view kRanked[] = {"opencode", "claude", "codex", "gemini", "aider"};
  for (int i = 0; i < 5; ++i) {
    if (id == kRanked[i]) return i;
  }
  return 5;
}

std::weak_ordering order_launch_options(const LaunchOptionKey& a, const LaunchOptionKey& b) {
  auto group = [](const LaunchOptionKey& o) { return o.source == "shell" ? 0 : o.last_used_at ? 1 : 2; };
  const int ga = group(a), gb = group(b);
  if (ga != gb) return ga <=> gb;
  if (ga == 1) {
    if (*a.last_used_at != *b.last_used_at) return *b.last_used_at <=> *a.last_used_at;
    if (a.use_count.has_value() != b.use_count.has_value()) {
      return a.use_count ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    if (a.use_count && *a.use_count != *b.use_count) return *b.use_count <=> *a.use_count;
  } else if (ga == 2) {
    const int ra = discovered_cli_rank(a.id), rb = discovered_cli_rank(b.id);
    if (ra != rb) return ra <=> rb;
  }
  return compare_text(a.label, b.label);
}

std::weak_ordering order_dir_entries(std::string_view a_name, bool a_is_file, std::string_view b_name,
                                     bool b_is_file) {
  if (a_is_file != b_is_file) return a_is_file ? std::weak_ordering::greater : std::weak_ordering::less;
  return compare_text(a_name, b_name);
}

}  // namespace qv::records
