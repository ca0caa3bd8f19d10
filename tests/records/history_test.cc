#include "records/history.h"

#include <gtest/gtest.h>

#include "json/writer.h"
#include "test_util.h"

namespace qv::records {
namespace {

using json::Json;

Json ev(const std::string& t) {
  Json e = Json::object();
  e["t"] = t;
  return e;
}

Json chunk(const std::string& kind, const std::string& data, const std::string& sid = "s") {
  Json e = ev("chunk");
  e["session_id"] = sid;
  e["kind"] = kind;
  e["data"] = data;
  return e;
}

std::vector<Json> plain(size_t n) { return std::vector<Json>(n, ev("tool_call")); }

TEST(Coalesce, MergesUpToTheLimitInclusive) {
  auto out = coalesce_history_chunks({chunk("text", std::string(10000, 'a')), chunk("text", std::string(6384, 'b'))});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["data"].get<std::string>().size(), 16384u);
  out = coalesce_history_chunks({chunk("text", std::string(10000, 'a')), chunk("text", std::string(6385, 'b'))});
  EXPECT_EQ(out.size(), 2u);
  out = coalesce_history_chunks({chunk("text", std::string(20000, 'a'))});
  EXPECT_EQ(out[0]["data"].get<std::string>().size(), 20000u);
}

TEST(Coalesce, OnlyNeighboursWithEqualKindAndSession) {
  EXPECT_EQ(coalesce_history_chunks({chunk("A", "1"), chunk("B", "2"), chunk("A", "3")}).size(), 3u);
  EXPECT_EQ(coalesce_history_chunks({chunk("A", "1"), ev("tool_call"), chunk("A", "3")}).size(), 3u);
  EXPECT_EQ(coalesce_history_chunks({chunk("A", "1", "x"), chunk("A", "3", "y")}).size(), 2u);
  auto out = coalesce_history_chunks({chunk("A", "1"), chunk("A", "2"), chunk("A", "3")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["data"], "123");
}

TEST(Coalesce, ChunksAreRebuiltWithFourMembers) {
  Json a = ev("chunk");
  a["data"] = "x";
  a["ts"] = 5;
  Json b = ev("chunk");
  b["data"] = 7;
  auto out = coalesce_history_chunks({a, b});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(json::dump(out[0]), R"({"t":"chunk","session_id":"","kind":"","data":"x"})");
  Json odd = Json::array({1});
  out = coalesce_history_chunks({odd, chunk("A", "1")});
  EXPECT_EQ(out[0], odd);
}

TEST(Coalesce, AppendingChangesOnlyTheLastEvent) {
  std::vector<Json> history = {ev("user_message"), chunk("text", "a"), ev("tool_call"), chunk("text", "b")};
  auto before = coalesce_history_chunks(history);
  history.push_back(chunk("text", "c"));
  auto after = coalesce_history_chunks(history);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i + 1 < before.size(); ++i) EXPECT_EQ(before[i], after[i]);
  EXPECT_EQ(after.back()["data"], "bc");
}

TEST(Page, LimitAndBeforeBounds) {
  std::vector<Json> h;
  for (int t = 0; t < 150; ++t) {
    h.push_back(ev("user_message"));
    h.push_back(ev("turn_done"));
  }
  auto page = build_history_page(h, std::nullopt, 0);
  EXPECT_EQ(page.history_start, 298u);
  EXPECT_EQ(page.history.size(), 2u);
  page = build_history_page(h, std::nullopt, 250);
  EXPECT_EQ(page.history_start, 100u);  // 100 turns at most
  EXPECT_TRUE(page.has_more_history);
  EXPECT_EQ(build_history_page(h, 1000, 1).history_start, build_history_page(h, std::nullopt, 1).history_start);
  for (int64_t before : {0, -5}) {
    page = build_history_page(h, before, 3);
    EXPECT_TRUE(page.history.empty());
    EXPECT_EQ(page.history_start, 0u);
    EXPECT_FALSE(page.has_more_history);
    EXPECT_EQ(page.history_total, 300u);
  }
}

TEST(Page, WithoutTurns) {
  auto h = plain(3000);
  auto page = build_history_page(h, std::nullopt, 5);
  EXPECT_EQ(page.history_start, 1800u);
  EXPECT_EQ(page.history.size(), 1200u);
  EXPECT_TRUE(page.has_more_history);
  page = build_history_page(h, 1800, 5);
  EXPECT_EQ(page.history_start, 600u);
  EXPECT_EQ(page.history.size(), 1200u);
}

TEST(Page, CandidateBeyondTheEventWindow) {
  auto h = plain(3000);
  h[5] = ev("user_message");
  h[2005] = ev("user_message");
  auto page = build_history_page(h, std::nullopt, 4);
  EXPECT_EQ(page.history_start, 2005u);
  EXPECT_EQ(page.history.size(), 995u);
  h[2005] = ev("tool_call");
  page = build_history_page(h, std::nullopt, 4);
  EXPECT_EQ(page.history_start, 1800u);
}

TEST(Page, LeadingSessionEvents) {
  auto h = plain(3);
  h.push_back(ev("user_message"));
  h.push_back(ev("turn_done"));
  auto page = build_history_page(h, std::nullopt, 10);
  EXPECT_EQ(page.history_start, 3u);
  EXPECT_TRUE(page.has_more_history);
  page = build_history_page(h, 3, 10);
  EXPECT_EQ(page.history_start, 0u);
  EXPECT_EQ(page.history.size(), 3u);
  EXPECT_FALSE(page.has_more_history);
}

TEST(Page, ByteCap) {
  // Events of exactly 30000 bytes of compact JSON.
  Json big = ev("tool_call");
  big["x"] = "";
  big["x"] = std::string(30000 - json::dump(big).size(), 'a');
  ASSERT_EQ(json::dump(big).size(), 30000u);
  std::vector<Json> h = {ev("user_message")};
  for (int i = 0; i < 10; ++i) h.push_back(big);
  auto page = build_history_page(h, std::nullopt, 1);
  EXPECT_EQ(page.history.size(), 8u);
  EXPECT_EQ(page.history_start, 3u);

  Json huge = ev("tool_call");
  huge["x"] = std::string(300000, 'a');
  h = {ev("user_message"), ev("tool_call"), huge};
  page = build_history_page(h, std::nullopt, 1);
  ASSERT_EQ(page.history.size(), 1u);
  EXPECT_EQ(page.history_start, 2u);
}

TEST(Slice, Cases) {
  // 0 session, 1 user, 2 chunk, 3 done, 4 between, 5 user, 6 chunk
  std::vector<Json> h = {ev("x"), ev("user_message"), ev("chunk"), ev("turn_done"),
                         ev("x"), ev("user_message"), ev("chunk")};
  EXPECT_EQ(slice_turn_history(h, 7).error(), TurnSliceError::OutOfRange);
  EXPECT_EQ(slice_turn_history(h, 6).error(), TurnSliceError::NotComplete);
  auto s = slice_turn_history(h, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->history_start, 1u);
  EXPECT_EQ(s->history.size(), 3u);
  EXPECT_TRUE(s->has_more_history);
  EXPECT_EQ(s->history_total, 7u);
  s = slice_turn_history(h, 3);
  EXPECT_EQ(s->history_start, 1u);
  EXPECT_EQ(s->history.size(), 3u);
  s = slice_turn_history(h, 0);
  EXPECT_EQ(s->history_start, 0u);
  EXPECT_EQ(s->history.size(), 4u);
  EXPECT_FALSE(s->has_more_history);
  EXPECT_EQ(slice_turn_history(h, 4).error(), TurnSliceError::NotComplete);
  h.push_back(ev("turn_done"));
  s = slice_turn_history(h, 4);
  EXPECT_EQ(s->history_start, 1u);
  EXPECT_EQ(s->history.size(), 7u);
  EXPECT_EQ(s->event_index, 4u);
}

}  // namespace
}  // namespace qv::records
