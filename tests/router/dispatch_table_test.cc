// Requests through dispatch_management_request on a session manager over
// temporary folders: one table of (method, path, query, body) → (status,
// body), with placeholders for generated ids, plus the state each route
// leaves behind.
#include <fstream>

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "json/writer.h"
#include "router/json_match.h"
#include "router/router_fixture.h"

namespace qv::router::testing {
namespace {

using json::Json;

struct Row {
  const char* method;
  std::string path;
  Query query;
  const char* body;  // JSON text; none: no body
  std::uint16_t status;
  std::string expected;  // JSON text with placeholders
};

class DispatchTable : public RouterFixture {
 protected:
  void run_rows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      RestResponse reply = request(row.method, row.path, row.query, row.body);
      const std::string where = std::string(row.method) + " " + row.path + " " + (row.body ? row.body : "(no body)");
      EXPECT_EQ(reply.status, row.status) << where << "\n  " << json::dump(reply.body);
      EXPECT_TRUE(matches(json::parse(row.expected).value(), reply.body)) << where;
    }
  }
};

// A live session's description, with the keys the routes add or read.
std::string live_description(const std::string& id, const std::string& cwd, int updated_at) {
  return R"({"id":")" + id + R"(","agent_id":"agent","agent_name":"agent","cwd":")" + cwd +
         R"(","created_at":1000,"updated_at":)" + std::to_string(updated_at) +
         R"(,"waiting":false,"attached":true,"status":"active","turn_count":<T>,"cost_turn":0,"cost_session":0,)"
         R"("tracker_mode":"git","live_preview":{"...":1,"enabled":false,"port":3000,"status":"stopped"}})";
}

std::string with_turns(std::string text, int turns) {
  text.replace(text.find("<T>"), 3, std::to_string(turns));
  return text;
}

TEST_F(DispatchTable, FrameEdgeCases) {
  run_rows({
      {"get", "/nope", {}, nullptr, 404, R"({"error":"not_found","path":"/nope"})"},
      {"PUT", "/sessions", {}, nullptr, 404, R"({"error":"not_found","path":"/sessions"})"},
      {"GET ", "/sessions", {}, nullptr, 404, R"({"error":"not_found","path":"/sessions"})"},
      {" GET", "/sessions", {}, nullptr, 404, R"({"error":"not_found","path":"/sessions"})"},
      {"G\xC3\x89T", "/sessions", {}, nullptr, 404, R"({"error":"not_found","path":"/sessions"})"},
      {"", "/sessions", {}, nullptr, 404, R"({"error":"not_found","path":"/sessions"})"},
      {"GET", "/sessions/", {}, nullptr, 404, R"({"error":"not_found","path":"/sessions/"})"},
      {"GET", "/Sessions", {}, nullptr, 404, R"({"error":"not_found","path":"/Sessions"})"},
      {"GET", "/sessions?x=1", {}, nullptr, 404, R"({"error":"not_found","path":"/sessions?x=1"})"},
      {"GET", "", {}, nullptr, 404, R"({"error":"not_found","path":""})"},
      {"GET", "/catalog/refresh", {}, nullptr, 404, R"({"error":"not_found","path":"/catalog/refresh"})"},
      {"GET", "/agents/catalog/refresh", {}, nullptr, 404,
       R"({"error":"not_found","path":"/agents/catalog/refresh"})"},
      {"DELETE", "/agents/catalog/refresh", {}, nullptr, 404,
       R"({"error":"not_found","path":"/agents/catalog/refresh"})"},
      {"POST", "/dir", {{"path", "/"}}, nullptr, 404, R"({"error":"not_found","path":"/dir"})"},
      {"GET", "/dir/", {{"path", "/"}}, nullptr, 404, R"({"error":"not_found","path":"/dir/"})"},
      {"DELETE", "/model-option-order", {}, nullptr, 404, R"({"error":"not_found","path":"/model-option-order"})"},
      {"POST", "/version", {}, nullptr, 404, R"({"error":"not_found","path":"/version"})"},
      {"POST", "/sessions/x/history", {}, nullptr, 404, R"({"error":"not_found","path":"/sessions/x/history"})"},
      {"DELETE", "/sessions/x/turn", {}, nullptr, 404, R"({"error":"not_found","path":"/sessions/x/turn"})"},
      {"DELETE", "/sessions/", {}, nullptr, 200, R"({"ok":true,"session_id":""})"},
      {"delete", "/sessions/a%20b", {}, nullptr, 200, R"({"ok":true,"session_id":"a b"})"},
      {"Delete", "/sessions/a+b", {}, nullptr, 200, R"({"ok":true,"session_id":"a b"})"},
      {"DELETE", "/sessions/a=b", {}, nullptr, 200, R"({"ok":true,"session_id":"a"})"},
      {"DELETE", "/sessions/a&b", {}, nullptr, 200, R"({"ok":true,"session_id":"a"})"},
      {"DELETE", "/sessions/%zz", {}, nullptr, 200, R"({"ok":true,"session_id":"%zz"})"},
      {"DELETE", "/sessions/%FF", {}, nullptr, 200, R"({"ok":true,"session_id":"\uFFFD"})"},
      {"DELETE", "/sessions/a%2Bb", {}, nullptr, 200, R"({"ok":true,"session_id":"a+b"})"},
      {"POST", "/sessions/%2e%2e/commit", {}, nullptr, 200, R"({"ok":true,"session_id":".."})"},
  });
}

TEST_F(DispatchTable, PathsThatAreNotUtf8ComeBackAsSent) {
  RestResponse reply = request("GET", "/\xFF\xFE");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body["path"].get<std::string>(), "/\xFF\xFE");
  EXPECT_EQ(json::dump(reply.body), R"({"error":"not_found","path":"/)" "\xEF\xBF\xBD\xEF\xBF\xBD" R"("})");
}

TEST_F(DispatchTable, DeleteActsOnTheDecodedId) {
  add_live("a b", home.path().string());
  store("a b", Json{{"cwd", home.path().string()}, {"updated_at", 1}}, {});
  add_live("a+b", home.path().string());
  EXPECT_EQ(request("DELETE", "/sessions/a+b").status, 200);
  EXPECT_FALSE(is_live("a b"));
  EXPECT_FALSE(manager->records->get_session_record("a b"));
  EXPECT_TRUE(is_live("a+b"));
  EXPECT_EQ(request("DELETE", "/sessions/a%2Bb").status, 200);
  EXPECT_FALSE(is_live("a+b"));
}

TEST_F(DispatchTable, SessionListJoinsLiveAndStored) {
  EXPECT_EQ(json::dump(request("GET", "/sessions").body), "[]");
  const std::string cwd = home.path().string();
  add_live("live1", cwd, {Json{{"t", "user_message"}}, Json{{"t", "turn_done"}}, Json{{"t", "user_message"}}},
           "agent", 1000, 2000);
  store("live1", Json{{"cwd", cwd}, {"updated_at", 99999}, {"stored", true}}, {});  // live wins
  store("b", Json{{"cwd", cwd}, {"updated_at", 3000}}, {});
  store("a", Json{{"cwd", cwd}, {"updated_at", 3000}}, {});
  store("no-cwd", Json{{"updated_at", 2500}}, {});
  store("frac", Json{{"cwd", cwd}, {"updated_at", 12.5}}, {});
  store("text", Json{{"cwd", cwd}, {"updated_at", "5"}}, {});
  store("neg", Json{{"cwd", cwd}, {"updated_at", -5}}, {});
  const std::string preview = R"("live_preview":{"...":1,"status":"stopped"})";
  run_rows({{"GET",
             "/sessions",
             {},
             nullptr,
             200,
             "[" R"({"...":1,"id":"a","cwd":"<string>","updated_at":3000,)" + preview + "}," +
                 R"({"...":1,"id":"b","cwd":"<string>","updated_at":3000,)" + preview + "}," +
                 R"({"updated_at":2500,"id":"no-cwd","waiting":false,"attached":false},)" + with_turns(live_description("live1", cwd, 2000), 2) +
                 "," R"({"...":1,"id":"frac",)" + preview + "}," + R"({"...":1,"id":"text",)" + preview + "}," +
                 R"({"...":1,"id":"neg",)" + preview + "}]"}});
}

// A stored description's own "live_preview" gives way to the current one, in
// its place; the stored record keeps its own.
TEST_F(DispatchTable, SessionListReplacesStoredPreview) {
  const std::string cwd = home.path().string();
  store("old", Json{{"cwd", cwd}, {"live_preview", {{"status", "running"}, {"url", "https://x"}}}, {"updated_at", 1}},
        {});
  const Json body = request("GET", "/sessions").body;
  ASSERT_EQ(body.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = body[0].begin(); it != body[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "live_preview", "updated_at", "id", "waiting", "attached"}));
  EXPECT_EQ(body[0]["live_preview"]["status"], "stopped");
  EXPECT_FALSE(body[0]["live_preview"].contains("url"));
  EXPECT_EQ(manager->records->get_session_record("old")->session["live_preview"]["url"], "https://x");
}

TEST_F(DispatchTable, StartRefusals) {
  const std::string cwd = home.path().string();
  const std::string file = (home.path() / "file.txt").string();
  std::ofstream(file) << "x";
  run_rows({
      {"POST", "/sessions", {}, nullptr, 400, R"({"error":"agent_id and cwd are required"})"},
      {"POST", "/sessions", {}, "null", 400, R"({"error":"agent_id and cwd are required"})"},
      {"POST", "/sessions", {}, "[]", 400, R"({"error":"agent_id and cwd are required"})"},
      {"POST", "/sessions", {}, R"("agent")", 400, R"({"error":"agent_id and cwd are required"})"},
      {"POST", "/sessions", {}, "7", 400, R"({"error":"agent_id and cwd are required"})"},
      {"POST", "/sessions", {}, "true", 400, R"({"error":"agent_id and cwd are required"})"},
      {"POST", "/sessions", {}, R"({"agent_id":1,"cwd":"/"})", 400, R"({"error":"agent_id and cwd are required"})"},
      {"POST", "/sessions", {}, R"({"agent_id":"a"})", 400, R"({"error":"agent_id and cwd are required"})"},
      {"POST", "/sessions", {}, R"({"agent_id":"a","cwd":""})", 400,
       R"({"error":"invalid_cwd","message":"cwd is required"})"},
      {"POST", "/sessions", {}, (R"({"agent_id":"a","cwd":")" + file + R"("})").c_str(), 400,
       R"({"error":"invalid_cwd","message":"cwd )" + file + R"( is not a directory"})"},
      {"POST", "/sessions", {}, (R"({"agent_id":"a","cwd":")" + cwd + R"("})").c_str(), 500,
       R"({"error":"session_start_failed","message":"no agent command configured for agent_id a"})"},
  });
}

TEST_F(DispatchTable, CommitAndCancel) {
  const std::string cwd = home.path().string();
  session::testing::FakeLive s1 = add_live("s1", cwd);
  s1.persist->store(false);
  run_rows({
      {"POST", "/sessions/s1/commit", {}, nullptr, 200, R"({"ok":true,"session_id":"s1"})"},
      {"POST", "/sessions/unknown/commit", {}, nullptr, 200, R"({"ok":true,"session_id":"unknown"})"},
  });
  EXPECT_TRUE(s1.persist->load());

  // Cancel keeps the record unless persist is the JSON false.
  const std::pair<const char*, bool> bodies[] = {{nullptr, true},           {"null", true},
                                                 {"{}", true},              {R"({"persist":true})", true},
                                                 {R"({"persist":"false"})", true}, {R"({"persist":false})", false}};
  for (const auto& [body, kept] : bodies) {
    add_live("c", cwd);
    store("c", Json{{"cwd", cwd}, {"updated_at", 1}}, {});
    RestResponse reply = request("POST", "/sessions/c/cancel", {}, body);
    EXPECT_EQ(json::dump(reply.body), R"({"ok":true,"session_id":"c"})");
    EXPECT_FALSE(is_live("c"));
    EXPECT_EQ(manager->records->get_session_record("c").has_value(), kept) << (body ? body : "(no body)");
  }
}

std::vector<Json> stored_history() {
  return {
      Json{{"t", "user_message"}, {"text", "one"}},
      Json{{"t", "chunk"}, {"session_id", "h"}, {"kind", "text"}, {"data", "a"}},
      Json{{"t", "chunk"}, {"session_id", "h"}, {"kind", "text"}, {"data", "b"}},
      Json{{"t", "turn_done"}},
      Json{{"t", "user_message"}, {"text", "two"}},
      Json{{"t", "chunk"}, {"session_id", "h"}, {"kind", "text"}, {"data", "c"}},
  };
}

TEST_F(DispatchTable, HistoryAndTurn) {
  store("h", Json{{"cwd", home.path().string()}, {"updated_at", 1}}, stored_history());
  const std::string um1 = R"({"t":"user_message","text":"one"})";
  const std::string ab = R"({"t":"chunk","session_id":"h","kind":"text","data":"ab"})";
  const std::string done = R"({"t":"turn_done"})";
  const std::string um2 = R"({"t":"user_message","text":"two"})";
  const std::string c = R"({"t":"chunk","session_id":"h","kind":"text","data":"c"})";
  const std::string all = "[" + um1 + "," + ab + "," + done + "," + um2 + "," + c + "]";
  auto page = [](const std::string& history, int start, bool more) {
    return R"({"t":"session_history","session_id":"h","history":)" + history + R"(,"history_start":)" +
           std::to_string(start) + R"(,"history_total":5,"has_more_history":)" + (more ? "true" : "false") + "}";
  };
  auto turn = [](const std::string& history, int index) {
    return R"({"t":"session_turn","session_id":"h","history":)" + history +
           R"(,"history_start":0,"history_total":5,"has_more_history":false,"event_index":)" + std::to_string(index) +
           "}";
  };
  const std::string first_turn = "[" + um1 + "," + ab + "," + done + "]";
  run_rows({
      {"GET", "/sessions/h/history", {}, nullptr, 200, page(all, 0, false)},
      {"GET", "/sessions/h/history", {{"limit", "1"}}, nullptr, 200, page(all, 0, false)},
      {"GET", "/sessions/h/history", {{"before", "abc"}}, nullptr, 200, page(all, 0, false)},
      {"GET", "/sessions/h/history", {{"before", ""}}, nullptr, 200, page(all, 0, false)},
      {"GET", "/sessions/h/history", {{"before", " 3"}}, nullptr, 200, page(all, 0, false)},
      {"GET", "/sessions/h/history", {{"before", "1.5"}}, nullptr, 200, page(all, 0, false)},
      {"GET", "/sessions/h/history", {{"before", "99"}}, nullptr, 200, page(all, 0, false)},
      {"GET", "/sessions/h/history", {{"before", "3"}}, nullptr, 200, page(first_turn, 0, false)},
      {"GET", "/sessions/h/history", {{"before", "+3"}}, nullptr, 200, page(first_turn, 0, false)},
      {"GET", "/sessions/h/history", {{"before", "0"}}, nullptr, 200, page("[]", 0, false)},
      {"GET", "/sessions/h/history", {{"before", "-5"}}, nullptr, 200, page("[]", 0, false)},
      {"GET", "/sessions/nobody/history", {}, nullptr, 404, R"({"error":"session not found"})"},
      {"GET", "/sessions/h/turn", {{"event_index", "1"}}, nullptr, 200, turn(first_turn, 1)},
      {"GET", "/sessions/h/turn", {{"event_index", "2"}}, nullptr, 200, turn(first_turn, 2)},
      {"GET", "/sessions/h/turn", {{"event_index", "+0"}}, nullptr, 200, turn(first_turn, 0)},
      {"GET", "/sessions/h/turn", {{"event_index", "3"}}, nullptr, 409,
       R"({"error":"Session turn is not complete yet"})"},
      {"GET", "/sessions/h/turn", {{"event_index", "4"}}, nullptr, 409,
       R"({"error":"Session turn is not complete yet"})"},
      {"GET", "/sessions/h/turn", {{"event_index", "5"}}, nullptr, 409,
       R"({"error":"Session turn is no longer available"})"},
      {"GET", "/sessions/h/turn", {{"event_index", "-1"}}, nullptr, 409,
       R"({"error":"Session turn is no longer available"})"},
      {"GET", "/sessions/h/turn", {}, nullptr, 400, R"({"error":"event_index is required"})"},
      {"GET", "/sessions/h/turn", {{"event_index", "x"}}, nullptr, 400, R"({"error":"event_index is required"})"},
      {"GET", "/sessions/nobody/turn", {}, nullptr, 400, R"({"error":"event_index is required"})"},
      {"GET", "/sessions/nobody/turn", {{"event_index", "0"}}, nullptr, 404, R"({"error":"session not found"})"},
  });
}

TEST_F(DispatchTable, HistoryOfALiveSessionLogsThePage) {
  add_live("h", home.path().string(), stored_history());
  core::log::LogCapture capture;
  RestResponse reply = request("GET", "/sessions/h/history", {{"before", "3"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["history"].size(), 3u);
  std::string logged;
  for (const std::string& line : capture.lines()) logged += line + "\n";
  EXPECT_TRUE(capture.contains("history page built")) << logged;
  EXPECT_TRUE(capture.contains("transport=http")) << logged;
  EXPECT_TRUE(capture.contains("before=3")) << logged;
}

TEST_F(DispatchTable, ThinningOnlyForVersionOne) {
  std::vector<Json> events{Json{{"t", "user_message"}, {"text", "go"}},
                           Json{{"t", "tool_call"}, {"id", "c1"}, {"args", std::string(6000, 'x')}},
                           Json{{"t", "turn_done"}}};
  store("t", Json{{"cwd", home.path().string()}, {"updated_at", 1}}, events);
  const std::string full = json::dump(events[1]);
  for (const char* value : {"1", "+1", "01"}) {
    RestResponse reply = request("GET", "/sessions/t/history", {{"thinning_version", value}});
    EXPECT_NE(json::dump(reply.body["history"][1]), full) << value;
    EXPECT_TRUE(matches(Json{{"...", 1}, {"truncated", true}, {"bytes", 6002}}, reply.body["history"][1]["args"]))
        << value;
  }
  for (const char* value : {"0", "2", "-1", "true", "", "2147483649"}) {
    RestResponse reply = request("GET", "/sessions/t/history", {{"thinning_version", value}});
    EXPECT_EQ(json::dump(reply.body["history"][1]), full) << value;
  }
}

TEST_F(DispatchTable, VersionWithoutACompletedCheck) {
  run_rows({{"GET", "/version", {}, nullptr, 200, R"({"version":"0.1.144","update_available":false})"}});
}

TEST_F(DispatchTable, PreferenceRoutes) {
  write_preferences(R"({
    "recent_project_launches": [
      {"id": "1", "cwd": "/w/app", "agent_id": "claude", "agent_name": "Claude", "updated_at": 5,
       "launch_prefs": {"mode": "fast"}},
      {"id": "2", "cwd": "/w/old", "agent_id": "claude", "agent_name": "Claude", "updated_at": 9},
      {"id": "3", "cwd": "/w/x", "agent_id": "claude"}
    ],
    "launch_prefs": {"global": {"claude": {"mode": "global"}}},
    "model_option_order": {"global": {"model": ["a", "b"]}, "sessions": {"s1": {"model": ["s"]}}}
  })");
  const std::string launch1 =
      R"({"id":"1","cwd":"/w/app","agent_id":"claude","agent_name":"Claude","updated_at":5,"launch_prefs":{"mode":"fast"}})";
  const std::string launch2 = R"({"id":"2","cwd":"/w/old","agent_id":"claude","agent_name":"Claude","updated_at":9})";
  run_rows({
      {"GET", "/launch-prefs", {}, nullptr, 400, R"({"error":"agent_id is required"})"},
      {"GET", "/launch-prefs", {{"cwd", "/w/app"}}, nullptr, 400, R"({"error":"agent_id is required"})"},
      {"GET", "/launch-prefs", {{"agent_id", "claude"}}, nullptr, 200,
       R"({"agent_id":"claude","prefs":{"mode":"global"}})"},
      {"GET", "/launch-prefs", {{"agent_id", "claude"}, {"cwd", "/w/app/"}}, nullptr, 200,
       R"({"agent_id":"claude","prefs":{"mode":"fast"},"cwd":"/w/app/"})"},
      {"GET", "/launch-prefs", {{"agent_id", "claude"}, {"cwd", "/w/old"}}, nullptr, 200,
       R"({"agent_id":"claude","prefs":{},"cwd":"/w/old"})"},
      {"GET", "/launch-prefs", {{"agent_id", ""}}, nullptr, 200, R"({"agent_id":"","prefs":{}})"},
      {"GET", "/model-option-order", {}, nullptr, 400, R"({"error":"valid scope is required"})"},
      {"GET", "/model-option-order", {{"scope", "Global"}}, nullptr, 400, R"({"error":"valid scope is required"})"},
      {"GET", "/model-option-order", {{"scope", "global"}}, nullptr, 200, R"({"model":["a","b"]})"},
      {"GET", "/model-option-order", {{"scope", "session"}}, nullptr, 200, R"({})"},
      {"GET", "/model-option-order", {{"scope", "session"}, {"session_id", "s1"}}, nullptr, 200,
       R"({"model":["s"]})"},
      {"POST", "/model-option-order", {}, nullptr, 400, R"({"error":"scope, config_id, and values are required"})"},
      {"POST", "/model-option-order", {}, "[]", 400, R"({"error":"scope, config_id, and values are required"})"},
      {"POST", "/model-option-order", {}, "null", 400, R"({"error":"scope, config_id, and values are required"})"},
      {"POST", "/model-option-order", {}, R"("s")", 400, R"({"error":"scope, config_id, and values are required"})"},
      {"POST", "/model-option-order", {}, R"({"scope":"global","config_id":"m","values":"a"})", 400,
       R"({"error":"scope, config_id, and values are required"})"},
      {"POST", "/model-option-order", {}, R"({"scope":"Global","config_id":"m","values":[]})", 400,
       R"({"error":"scope, config_id, and values are required"})"},
      {"POST", "/model-option-order", {}, R"({"scope":"global","values":[]})", 400,
       R"({"error":"scope, config_id, and values are required"})"},
      {"POST", "/model-option-order", {}, R"({"scope":"global","config_id":"mode","values":[1,"x",null,"y"]})", 200,
       R"({"model":["a","b"],"mode":["x","y"]})"},
      {"POST", "/model-option-order", {}, R"({"scope":"global","config_id":"","values":[]})", 200,
       R"({"model":["a","b"],"mode":["x","y"],"":[]})"},
      {"POST", "/model-option-order", {}, R"({"scope":"session","config_id":"m","values":["v"],"session_id":7})", 200,
       R"({"m":["v"]})"},
      {"GET", "/model-option-order", {{"scope", "session"}, {"session_id", ""}}, nullptr, 200, R"({"m":["v"]})"},
      {"GET", "/recent-project-launches", {}, nullptr, 200, "[" + launch2 + "," + launch1 + "]"},
  });
}

TEST_F(DispatchTable, PreferenceRoutesWithoutAFile) {
  run_rows({
      {"GET", "/recent-project-launches", {}, nullptr, 200, "[]"},
      {"GET", "/launch-prefs", {{"agent_id", "a"}}, nullptr, 200, R"({"agent_id":"a","prefs":{}})"},
      {"GET", "/model-option-order", {{"scope", "global"}}, nullptr, 200, "{}"},
  });
}

TEST_F(DispatchTable, TenThousandValuesKeepFifty) {
  Json values = Json::array();
  for (int i = 0; i < 10000; ++i) values.push_back(std::string("v").append(std::to_string(i)));
  const std::string body = json::dump(Json{{"scope", "global"}, {"config_id", "m"}, {"values", values}});
  RestResponse reply = request("POST", "/model-option-order", {}, body.c_str());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["m"].size(), 50u);
}

TEST_F(DispatchTable, APreferenceWriteThatFailsStillAnswers200) {
  // A folder where the data directory's file would go: nothing can be written.
  std::filesystem::create_directories(data_dir() / "preferences.json");
  RestResponse reply = request("POST", "/model-option-order", {}, R"({"scope":"global","config_id":"m","values":["a"]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::dump(reply.body), R"({"m":["a"]})");
}

TEST_F(DispatchTable, DirRoutes) {
  const auto root = home.path() / "tree";
  std::filesystem::create_directories(root / "src");
  std::filesystem::create_directories(root / ".git");
  std::ofstream(root / "Zeta.txt") << "z";
  std::ofstream(root / "alpha.txt") << "a";
  run_rows({
      {"GET", "/dir", {}, nullptr, 400, R"({"error":"path is required"})"},
      {"GET", "/dir", {{"path", ""}}, nullptr, 200, R"({"path":"","entries":[]})"},
      {"get", "/dir", {{"path", root.string()}}, nullptr, 200,
       R"({"path":")" + root.string() +
           R"(","entries":[{"name":"src","kind":"dir"},{"name":"Zeta.txt","kind":"file"},{"name":"alpha.txt","kind":"file"}]})"},
      {"GET", "/dir", {{"path", "~/tree"}}, nullptr, 200,
       R"({"path":")" + root.string() + R"(","entries":[{"...":1,"name":"src"},"<any>","<any>"]})"},
      {"GET", "/dir", {{"path", "~"}}, nullptr, 200, R"({"path":")" + home.path().string() + R"(","entries":"<any>"})"},
      {"GET", "/dir", {{"path", (root / "alpha.txt").string()}}, nullptr, 200,
       R"({"path":")" + (root / "alpha.txt").string() + R"(","entries":[]})"},
  });
}

}  // namespace
}  // namespace qv::router::testing
