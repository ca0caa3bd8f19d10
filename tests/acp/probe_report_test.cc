#include "acp/probe_report.h"

#include <gtest/gtest.h>

#include "json/writer.h"

namespace qv::acp {
namespace {

using Kind = PermissionOptionKind;

std::vector<PermissionOption> options(std::initializer_list<Kind> kinds) {
  std::vector<PermissionOption> out;
  int i = 0;
  for (Kind k : kinds) out.push_back({std::string(wire_name(k)) + "-" + std::to_string(i++), "n", k});
  return out;
}

TEST(ProbePermission, Choice) {
  struct Case {
    std::vector<PermissionOption> offered;
    bool reject;
    std::optional<std::string> picked;
  } cases[] = {
      {options({Kind::kRejectAlways, Kind::kAllowOnce}), false, "reject_always-0"},
      {options({Kind::kAllowOnce, Kind::kRejectOnce}), true, "reject_once-1"},
      {options({Kind::kAllowOnce, Kind::kAllowAlways}), true, std::nullopt},
      {options({Kind::kAllowOnce, Kind::kRejectAlways, Kind::kRejectOnce}), true, "reject_always-1"},
      {{}, false, std::nullopt},
      {{}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_probe_permission(c.offered, c.reject).selected_option_id, c.picked);
  }
  EXPECT_EQ(request_permission_response_json({}).dump(), R"({"outcome":{"outcome":"cancelled"}})");
  EXPECT_EQ(request_permission_response_json({"x"}).dump(), R"({"outcome":{"outcome":"selected","optionId":"x"}})");
}

TEST(ProbeCollect, CountsAndTexts) {
  ProbeCollected c;
  auto notify = [&](const char* update) {
    auto n = read_session_notification(Json{{"sessionId", "s"}, {"update", Json::parse(update)}});
    ASSERT_TRUE(n) << n.error();
    collect_probe_update(c, *n);
  };
  notify(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}})");
  notify(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})");
  notify(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo"}})");
  notify(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","mimeType":"image/png","data":""}})");
  notify(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"audio","mimeType":"audio/wav","data":""}})");
  notify(R"({"sessionUpdate":"tool_call_update","toolCallId":"t"})");
  notify(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"x"}})");
  notify(R"({"sessionUpdate":"something_new"})");
  EXPECT_EQ(c.response_text, "Hello");
  EXPECT_EQ(c.thought_text, "hm");
  EXPECT_EQ(c.other_updates, 3u);
}

TEST(ProbeReport, DebugText) {
  EXPECT_EQ(debug_optional_text(std::nullopt), "None");
  EXPECT_EQ(debug_optional_text(std::string("plain")), "Some(\"plain\")");
  EXPECT_EQ(debug_optional_text(std::string("a\"b\\c\n\r\t") + std::string(1, '\0') + "\x1b" + "é\u2028"),
            "Some(\"a\\\"b\\\\c\\n\\r\\t\\0\\u{1b}é\\u{2028}\")");
}

TEST(ProbeReport, JsonHasThirteenKeysInOrder) {
  AcpProbeReport r;
  r.agent_command = "agent acp";
  Json j = report_to_json(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_command", "initialized", "session_created", "response_text",
                                            "thought_text", "other_updates", "permission_requests", "load_session",
                                            "resume", "available_modes", "config_options", "stop_reason", "error"}));
  EXPECT_EQ(qv::json::dump(j),
            R"({"agent_command":"agent acp","initialized":false,"session_created":false,"response_text":"",)"
            R"("thought_text":"","other_updates":0,"permission_requests":0,"load_session":false,"resume":false,)"
            R"("available_modes":[],"config_options":[],"stop_reason":null,"error":null})");
}

TEST(ProbeReport, TextLines) {
  AcpProbeReport r;
  r.agent_command = "agent";
  r.initialized = true;
  r.load_session = true;
  r.session_created = true;
  r.available_modes = {Json::object(), Json::object()};
  r.response_text = "two\nlines";
  r.other_updates = 3;
  r.permission_requests = 1;
  r.stop_reason = "EndTurn";
  EXPECT_EQ(report_to_text(r, false),
            "agent_command: agent\n"
            "initialized: true\n"
            "capabilities: load_session=true resume=false\n"
            "session_created: true\n"
            "available_modes: 2\n"
            "config_options: 0\n"
            "response_text: two\nlines\n"
            "other_updates: 3\n"
            "permission_requests: 1\n"
            "stop_reason: Some(\"EndTurn\")\n"
            "error: None\n");
  r.thought_text = "hmm";
  EXPECT_NE(report_to_text(r, false).find("response_text: two\nlines\nthought_text: hmm\nother_updates: 3\n"),
            std::string::npos);
  r.error = "x";
  EXPECT_EQ(report_to_text(r, true),
            "agent_command: agent\n"
            "initialized: true\n"
            "capabilities: load_session=true resume=false\n"
            "error: Some(\"x\")\n");
  EXPECT_EQ(report_exit_status(r), 1);
  r.error.reset();
  EXPECT_EQ(report_exit_status(r), 0);
  r.initialized = false;
  EXPECT_EQ(report_exit_status(r), 1);
}

}  // namespace
}  // namespace qv::acp
