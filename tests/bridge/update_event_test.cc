// Session updates as events, attachment descriptors and history preparation.
#include "bridge/update_event.h"

#include <gtest/gtest.h>

#include "bridge/history_prep.h"
#include "bridge/prompt_attachments.h"

namespace qv::bridge {
namespace {

using json::Json;

TEST(SessionUpdateToEvent, Table) {
  struct Case {
    const char* kind;
    const char* update;
    const char* expected;  // "" for no event
  };
  const Case cases[] = {
      {"agent_message_chunk", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})",
       R"({"t":"chunk","session_id":"s1","kind":"text","data":"hi"})"},
      {"agent_message_chunk", R"({"content":{"type":"text","text":""}})",
       R"({"t":"chunk","session_id":"s1","kind":"text","data":""})"},
      {"agent_thought_chunk", R"({"content":{"type":"text","text":"hmm"}})",
       R"({"t":"chunk","session_id":"s1","kind":"thought","data":"hmm"})"},
      {"agent_message_chunk", R"({"content":{"type":"image","mimeType":"image/png","data":"QUJD"}})",
       R"({"t":"content_block","session_id":"s1","block":{"type":"image","data":"QUJD","mime_type":"image/png"}})"},
      {"agent_thought_chunk", R"({"content":{"type":"image","mimeType":"image/png","data":"QUJD"}})", ""},
      {"tool_call", R"({"toolCallId":"c1","title":"Run","kind":"execute","rawInput":{"cmd":"ls"},"content":[]})",
       R"({"t":"tool_call","session_id":"s1","call_id":"c1","name":"Run","args":{"cmd":"ls"}})"},
      {"tool_call", R"({"toolCallId":"c1","title":"Run"})",
       R"({"t":"tool_call","session_id":"s1","call_id":"c1","name":"Run","args":null})"},
      {"tool_call_update", R"({"toolCallId":"c1","status":"completed","rawInput":[1,2]})",
       R"({"t":"tool_call_update","session_id":"s1","call_id":"c1","status":"completed","args":[1,2]})"},
      {"tool_call_update", R"({"toolCallId":"c1"})",
       R"({"t":"tool_call_update","session_id":"s1","call_id":"c1","status":"","args":null})"},
      {"plan", R"({"entries":[{"content":"Do","priority":"high","status":"in_progress"}]})",
       R"({"t":"plan","session_id":"s1","entries":[{"content":"Do","priority":"high","status":"in_progress"}]})"},
      {"user_message_chunk", R"({"content":{"type":"text","text":"hi"}})", ""},
      {"usage_update", R"({"used":1,"size":2})", ""},
      {"current_mode_update", R"({"currentModeId":"ask"})", ""},
      {"available_commands_update", R"({"availableCommands":[]})", ""},
      {"config_option_update", R"({"configOptions":[]})", ""},
      {"session_info_update", R"({"title":"x"})", ""},
  };
  for (const Case& c : cases) {
    auto event = session_update_to_event("s1", c.kind, Json::parse(c.update));
    if (*c.expected == '\0') {
      EXPECT_FALSE(event.has_value()) << c.kind << " " << c.update;
    } else {
      ASSERT_TRUE(event.has_value()) << c.kind << " " << c.update;
      EXPECT_EQ(event->dump(), c.expected);
    }
  }
}

TEST(JsonStringField, OnlyText) {
  EXPECT_EQ(json_string_field(Json::parse(R"({"t":"chunk"})"), "t"), "chunk");
  EXPECT_EQ(json_string_field(Json::parse(R"({"t":5})"), "t"), "");
  EXPECT_EQ(json_string_field(Json::parse(R"({"t":null})"), "t"), "");
  EXPECT_EQ(json_string_field(Json::parse(R"({})"), "t"), "");
  EXPECT_EQ(json_string_field(Json::parse(R"(["t"])"), "t"), "");
}

TEST(DescribePromptAttachments, IdsSizesAndLegacyImages) {
  std::vector<protocol::PromptAttachment> attachments = {
      {std::nullopt, "file", "text/plain", "notes.txt", "QUJD"},
      {"mine", "image", "image/png", std::nullopt, "QQ=="},
      {std::nullopt, "file", "application/pdf", std::nullopt, "QUJDRA"},
  };
  std::vector<std::string> images = {"data:image/png;base64,QUI=", "QUJDREVG"};
  auto d = describe_prompt_attachments(attachments, images);
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[0].dump(), R"({"id":"att-0","kind":"file","mime_type":"text/plain","bytes":3,"name":"notes.txt"})");
  EXPECT_EQ(d[1].dump(), R"({"id":"mine","kind":"image","mime_type":"image/png","bytes":1})");
  EXPECT_EQ(d[2].dump(), R"({"id":"att-2","kind":"file","mime_type":"application/pdf","bytes":3})");
  EXPECT_EQ(d[3].dump(), R"({"id":"legacy-0","kind":"image","mime_type":"image/png","bytes":2})");
  EXPECT_EQ(d[4].dump(), R"({"id":"legacy-1","kind":"image","mime_type":"image/jpeg","bytes":6})");
}

TEST(PrepareHistoryEvents, CoalescesAndThinsByTurn) {
  std::string big(5000, 'x');
  std::vector<Json> events = {
      Json::parse(R"({"t":"tool_call","session_id":"s","call_id":"a","name":"n","args":")" + big + R"("})"),
      Json::parse(R"({"t":"user_message","session_id":"s","text":"hi"})"),
      Json::parse(R"({"t":"chunk","session_id":"s","kind":"text","data":"a"})"),
      Json::parse(R"({"t":"chunk","session_id":"s","kind":"text","data":"b"})"),
      Json::parse(R"({"t":"tool_call","session_id":"s","call_id":"b","name":"n","args":")" + big + R"("})"),
  };
  auto plain = prepare_history_events(events, false);
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain[2]["data"], "ab");
  EXPECT_EQ(plain[3]["args"], big);
  EXPECT_EQ(events.size(), 5u);  // the input is untouched

  auto thin = prepare_history_events(events, true);
  ASSERT_EQ(thin.size(), 4u);
  EXPECT_EQ(thin[0]["args"]["detail_ref"], "0:0:args");
  EXPECT_EQ(thin[3]["args"]["detail_ref"], "1:3:args");
  EXPECT_EQ(thin[2]["data"], "ab");
}

TEST(CollectObjectIds, TextIdsOnce) {
  std::vector<Json> values = {Json::parse(R"({"id":"a"})"), Json::parse(R"({"id":"b"})"),
                              Json::parse(R"({"id":"a"})"), Json::parse(R"({"id":3})"), Json::parse("7")};
  std::set<std::string> ids;
  collect_object_ids(values, ids);
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qv::bridge
