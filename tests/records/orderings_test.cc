#include "records/orderings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_util.h"

namespace qv::records {
namespace {

using json::Json;
using test::parse_or_die;

std::vector<std::string> sorted_ids(std::vector<Json> list, bool then_id) {
  std::stable_sort(list.begin(), list.end(), [&](const Json& a, const Json& b) {
    return (then_id ? order_by_updated_at_then_id(a, b) : order_by_updated_at(a, b)) < 0;
  });
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.contains("id") ? e["id"].get<std::string>() : "-");
  return ids;
}

TEST(Orderings, UpdatedAtKey) {
  for (const char* text : {R"({})", R"({"updated_at":null})", R"({"updated_at":"5"})", R"({"updated_at":5.0})",
                           R"({"updated_at":18446744073709551615})", "[1]", "3"}) {
    EXPECT_EQ(updated_at_key(parse_or_die(text)), 0) << text;
  }
  EXPECT_EQ(updated_at_key(parse_or_die(R"({"updated_at":9223372036854775807})")), INT64_MAX);
  EXPECT_EQ(updated_at_key(parse_or_die(R"({"updated_at":-4})")), -4);
}

TEST(Orderings, SessionsNewestFirst) {
  auto list = parse_or_die(R"([{"id":"five","updated_at":5},{"id":"nine","updated_at":9},{"id":"seven","updated_at":7},
    {"id":"zero","updated_at":"5"},{"id":"neg","updated_at":-1}])")
                  .get<std::vector<Json>>();
  EXPECT_EQ(sorted_ids(list, false), (std::vector<std::string>{"nine", "seven", "five", "zero", "neg"}));
  auto same = parse_or_die(R"([{"id":"b","updated_at":1},{"id":"a","updated_at":1}])").get<std::vector<Json>>();
  EXPECT_EQ(sorted_ids(same, false), (std::vector<std::string>{"b", "a"}));
  auto ties = parse_or_die(R"([{"id":"b","updated_at":1},{"id":"ab","updated_at":1},{"id":"a","updated_at":1},
    {"id":"B","updated_at":1},{"updated_at":1}])")
                  .get<std::vector<Json>>();
  EXPECT_EQ(sorted_ids(ties, true), (std::vector<std::string>{"-", "B", "a", "ab", "b"}));
}

// The keyed sort gives the comparison's stable order: equal keys (a second
// "-" without id, "5" read as 0, duplicate ids) keep their places.
TEST(Orderings, KeyedSortIsTheStableSort) {
  auto list = parse_or_die(R"([{"id":"b","updated_at":1},{"id":"x","updated_at":"5","n":1},{"updated_at":1},
    {"id":"ab","updated_at":1},{"id":"x","updated_at":0,"n":2},3,{"id":"a","updated_at":9},{"updated_at":1,"n":3},
    {"id":"B","updated_at":1},{"id":7,"updated_at":-2},{"id":"x","n":4}])")
                  .get<std::vector<Json>>();
  std::vector<Json> expected = list;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Json& a, const Json& b) { return order_by_updated_at_then_id(a, b) < 0; });
  sort_by_updated_at_then_id(list);
  EXPECT_EQ(Json(list).dump(), Json(expected).dump());
}

TEST(Orderings, LaunchOptions) {
  std::vector<LaunchOptionKey> options = {
      {"discovered", std::nullopt, std::nullopt, "zed", "Zed"},
      {"discovered", std::nullopt, std::nullopt, "aider", "Aider"},
      {"recent", 100, 5, "r1", "old"},
      {"discovered", std::nullopt, std::nullopt, "Claude", "Claude!"},
      {"recent", 200, std::nullopt, "r2", "new"},
      {"discovered", std::nullopt, std::nullopt, "opencode", "OpenCode"},
      {"recent", 150, std::nullopt, "r5", "none"},
      {"recent", 150, 1, "r4", "one"},
      {"recent", 150, 3, "r3", "three"},
      {"discovered", 120, std::nullopt, "gemini", "Gemini used"},
      {"shell", std::nullopt, std::nullopt, "sh", "Shell"},
  };
  std::stable_sort(options.begin(), options.end(),
                   [](const auto& a, const auto& b) { return order_launch_options(a, b) < 0; });
  std::vector<std::string> labels;
  for (const auto& o : options) labels.emplace_back(o.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Shell", "new", "three", "one", "none", "Gemini used", "old", "OpenCode",
                                              "Aider", "Claude!", "Zed"}));
  EXPECT_EQ(discovered_cli_rank("claude"), 1);
  EXPECT_EQ(discovered_cli_rank("claude2"), 5);
}

TEST(Orderings, DirEntries) {
  struct Entry {
    std::string name;
    bool file;
  };
  std::vector<Entry> entries = {{"a.txt", true}, {"a", false}, {"B", true}, {"b", false}, {"B", false}};
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    return order_dir_entries(x.name, x.file, y.name, y.file) < 0;
  });
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + (e.file ? "(f)" : "/"));
  EXPECT_EQ(names, (std::vector<std::string>{"B/", "a/", "b/", "B(f)", "a.txt(f)"}));
}

}  // namespace
}  // namespace qv::records
