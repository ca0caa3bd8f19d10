// The page built from a history's tail must be exactly the page of the whole
// prepared history, whatever the mix of chunks, turns and heavy payloads.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/history_prep.h"
#include "records/history.h"

namespace qv::bridge {
namespace {

using json::Json;

std::vector<Json> random_history(std::mt19937& rng, std::size_t n) {
  std::vector<Json> events;
  std::uniform_int_distribution<int> pick(0, 99);
  for (std::size_t i = 0; i < n; ++i) {
    int r = pick(rng);
    if (r < 5) {
      events.push_back(Json{{"t", "user_message"}, {"session_id", "s"}, {"text", std::to_string(i)}});
    } else if (r < 8) {
      events.push_back(Json{{"t", "turn_done"}, {"session_id", "s"}});
    } else if (r < 10) {
      events.push_back(Json{{"t", "tool_call_update"}, {"session_id", "s"}, {"output", std::string(5000, 'o')}});
    } else if (r < 11) {
      events.push_back(Json{{"t", "diff"}, {"session_id", "s"}, {"path", "a"}, {"old", "x"}, {"new", "y\n"}});
    } else if (r < 12) {
      events.push_back(Json("not an object"));
    } else {
      // Chunks of two kinds and sizes that cross the merge cap now and then.
      std::size_t size = pick(rng) < 10 ? 9000 : 40;
      events.push_back(Json{{"t", "chunk"}, {"session_id", "s"}, {"kind", r % 2 ? "text" : "thought"},
                            {"data", std::string(size, 'c')}});
    }
  }
  return events;
}

TEST(HistoryPage, TailPageEqualsThePageOfTheWholePreparedHistory) {
  std::mt19937 rng(7);
  for (std::size_t n : {0u, 1u, 30u, 1500u, 4000u}) {
    std::vector<Json> events = random_history(rng, n);
    std::vector<Json> coalesced = records::coalesce_history_chunks(events);
    std::vector<std::uint64_t> starts = records::coalesced_starts(events);
    ASSERT_EQ(starts.size(), coalesced.size()) << n;
    for (bool thin : {false, true}) {
      std::vector<Json> prepared = prepare_history_events(events, thin);
      std::vector<std::optional<std::int64_t>> befores{std::nullopt, -1, 0, 1};
      for (std::int64_t b : {100, 1199, 1200, 1201, 2500, 5000}) befores.push_back(b);
      befores.push_back(static_cast<std::int64_t>(coalesced.size()));
      befores.push_back(static_cast<std::int64_t>(coalesced.size()) + 5);
      for (auto before : befores) {
        for (std::uint64_t limit : {1u, 4u, 100u}) {
          auto whole = records::build_history_page(prepared, before, limit);
          auto tail = prepare_history_page(events, thin, before, limit);
          const std::string where = std::to_string(n) + (thin ? " thin" : "") + " before " +
                                    (before ? std::to_string(*before) : "none") + " limit " + std::to_string(limit);
          EXPECT_EQ(tail.history_start, whole.history_start) << where;
          EXPECT_EQ(tail.history_total, whole.history_total) << where;
          EXPECT_EQ(tail.has_more_history, whole.has_more_history) << where;
          EXPECT_EQ(tail.history, whole.history) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv::bridge
