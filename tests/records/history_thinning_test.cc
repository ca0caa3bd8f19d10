#include "records/history_thinning.h"

#include <gtest/gtest.h>

#include "json/writer.h"
#include "records/history.h"

namespace qv::records {
namespace {

using json::Json;

// A string value whose compact JSON is exactly `bytes` long.
Json sized(size_t bytes) { return Json(std::string(bytes - 2, 'a')); }

Json tool(const std::string& t, Json args, Json output) {
  Json e = Json::object();
  e["t"] = t;
  e["id"] = "c1";
  if (!args.is_discarded()) e["args"] = std::move(args);
  if (!output.is_discarded()) e["output"] = std::move(output);
  return e;
}

const Json kNone = Json(Json::value_t::discarded);

TEST(Thinning, ThresholdIsExclusive) {
  auto kept = thin_history_event(0, 1, tool("tool_call", sized(4096), kNone));
  EXPECT_TRUE(kept["args"].is_string());
  auto thinned = thin_history_event(10, 12, tool("tool_call", sized(4097), kNone));
  EXPECT_EQ(json::dump(thinned["args"]), R"({"truncated":true,"bytes":4097,"detail_ref":"10:12:args"})");
  EXPECT_EQ(std::next(thinned.begin(), 2).key(), "args");  // keeps its place
}

TEST(Thinning, ToolCallKinds) {
  auto call = thin_history_event(0, 1, tool("tool_call", kNone, sized(5000)));
  EXPECT_TRUE(call["output"].is_string());
  auto event = tool("tool_call_update", sized(5000), sized(6000));
  auto update = thin_history_event(2, 3, event);
  EXPECT_EQ(update["args"]["detail_ref"], "2:3:args");
  EXPECT_EQ(update["output"]["detail_ref"], "2:3:output");
  auto entries = extract_turn_detail_entries(2, 3, event);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "2:3:args");
  EXPECT_EQ(entries[1].id, "2:3:output");
  EXPECT_EQ(entries[1].payload, event["output"]);
  EXPECT_TRUE(extract_turn_detail_entries(0, 0, tool("tool_call", nullptr, kNone)).empty());
  EXPECT_TRUE(thin_history_event(0, 0, tool("tool_call", nullptr, kNone))["args"].is_null());
  EXPECT_TRUE(extract_turn_detail_entries(0, 0, tool("tool_call", kNone, kNone)).empty());
}

TEST(Thinning, Diffs) {
  Json diff = Json::object();
  diff["t"] = "diff";
  diff["session_id"] = "s";
  diff["path"] = "a.txt";
  diff["old"] = "a\nb\n";
  diff["new"] = "a\nb\nc";
  auto thinned = thin_history_event(0, 3, diff);
  EXPECT_EQ(json::dump(thinned),
            R"({"t":"diff","session_id":"s","path":"a.txt","old_bytes":4,"new_bytes":5,"old_lines":2,"new_lines":3,)"
            R"("detail":{"truncated":true,"bytes":9,"detail_ref":"0:3:diff"}})");
  auto entries = extract_turn_detail_entries(0, 3, diff);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(json::dump(entries[0].payload), R"({"old":"a\nb\n","new":"a\nb\nc"})");

  Json no_old = diff;
  no_old.erase("old");
  EXPECT_EQ(thin_history_event(0, 3, no_old)["old_lines"], 0);
  EXPECT_EQ(extract_turn_detail_entries(0, 3, no_old)[0].payload["old"], "");
  Json null_old = diff;
  null_old["old"] = nullptr;
  EXPECT_EQ(thin_history_event(0, 3, null_old)["old_bytes"], 0);
  EXPECT_TRUE(extract_turn_detail_entries(0, 3, null_old)[0].payload["old"].is_null());
}

TEST(Thinning, LineCounts) {
  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(count_lines("a"), 1u);
  EXPECT_EQ(count_lines("a\n"), 1u);
  EXPECT_EQ(count_lines("a\nb"), 2u);
  EXPECT_EQ(count_lines("a\n\n"), 2u);
  EXPECT_EQ(count_lines("a\r"), 1u);
}

TEST(Thinning, MalformedEventsPassThrough) {
  for (const Json& e : {Json(5), Json::object(), Json::parse(R"({"t":5})")}) {
    EXPECT_EQ(thin_history_event(0, 0, e), e);
    EXPECT_TRUE(extract_turn_detail_entries(0, 0, e).empty());
  }
}

TEST(Thinning, CollectTurnDetailsMatchesThinnedReferences) {
  std::vector<Json> h(25, Json::parse(R"({"t":"x"})"));
  Json diff = Json::parse(R"({"t":"diff","old":"a","new":"b"})");
  h[3] = diff;
  h[10] = Json::parse(R"({"t":"user_message"})");
  h[12] = tool("tool_call", sized(5000), kNone);
  h[15] = Json::parse(R"({"t":"turn_done"})");
  h[17] = diff;
  h[20] = Json::parse(R"({"t":"user_message"})");
  h[21] = diff;

  auto first = collect_turn_details(h, 0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, "0:3:diff");
  auto turn = collect_turn_details(h, 10);
  ASSERT_EQ(turn.size(), 2u);
  EXPECT_EQ(turn[0].id, "10:12:args");
  EXPECT_EQ(turn[1].id, "10:17:diff");
  EXPECT_TRUE(collect_turn_details(h, h.size()).empty());

  // The references of a whole-history thinning walk are exactly these ids.
  uint64_t turn_start = 0;
  std::vector<std::string> refs;
  for (uint64_t i = 0; i < h.size(); ++i) {
    if (event_kind(h[i]) == "user_message") turn_start = i;
    Json t = thin_history_event(turn_start, i, h[i]);
    if (t.contains("detail")) refs.push_back(t["detail"]["detail_ref"]);
    if (t.contains("args") && t["args"].is_object()) refs.push_back(t["args"]["detail_ref"]);
  }
  EXPECT_EQ(refs, (std::vector<std::string>{"0:3:diff", "10:12:args", "10:17:diff", "20:21:diff"}));
}

}  // namespace
}  // namespace qv::records
