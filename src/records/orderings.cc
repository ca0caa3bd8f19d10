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

// The two keys of a session's place in a list, read once per element.
struct UpdatedAtThenId {
  int64_t updated_at;
  std::string_view id;

  explicit UpdatedAtThenId(const json::Json& element) : updated_at(updated_at_key(element)), id(id_key(element)) {}

  std::weak_ordering operator<=>(const UpdatedAtThenId& other) const {
    // Newest first: the greater key sorts as the smaller element.
    if (auto c = other.updated_at <=> updated_at; c != 0) return c;
    return compare_text(id, other.id);
  }
};

}  // namespace

std::weak_ordering order_by_updated_at_then_id(const json::Json& a, const json::Json& b) {
  return UpdatedAtThenId(a) <=> UpdatedAtThenId(b);
}

std::weak_ordering order_by_updated_at(const json::Json& a, const json::Json& b) {
  return updated_at_key(b) <=> updated_at_key(a);
}

void sort_by_updated_at_then_id(std::vector<json::Json>& list) {
  struct Keyed {
    UpdatedAtThenId key;
    size_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) keyed.push_back({UpdatedAtThenId(list[i]), i});
  // The index breaks ties, which makes the unstable sort stable.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (auto c = a.key <=> b.key; c != 0) return c < 0;
    return a.index < b.index;
  });
  std::vector<json::Json> sorted;
  sorted.reserve(list.size());
  for (const Keyed& k : keyed) sorted.push_back(std::move(list[k.index]));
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
