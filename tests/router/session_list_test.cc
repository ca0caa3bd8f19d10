// The HTTP API's list of sessions, written straight from what the store
// keeps, against the same list read from the route's reply and written out.
#include <gtest/gtest.h>

#include "json/writer.h"
#include "preferences/live_preview_preference.h"
#include "quillvane-api/models/encode.h"
#include "rest_api/rest_api.h"
#include "router/router_fixture.h"
#include "session/session_record.h"
#include "support/heap_in_use.h"

namespace qv::router::testing {
namespace {

using json::Json;

class SessionList : public RouterFixture {
 protected:
  // GET /sessions as the HTTP API answers it over the manager.
  std::string written() {
    rest_api::RestApi api(*manager);
    auto reply = run(api.get_sessions_written({}, {}, {}));
    return reply ? api::joined(*reply) : "failure";
  }

  // The route's reply read into the API's records and written out.
  std::string from_route() {
    rest_api::RestApi api(
        [this](RestRequest request) { return dispatch_management_request(*manager, std::move(request)); });
    auto reply = run(api.get_sessions({}, {}, {}));
    return reply ? api::write_json(*reply) : "failure";
  }

  // A description as a live session of an agent with modes and an option writes it.
  Json description(const std::string& id, const std::string& cwd, std::int64_t updated_at) {
    acp::AgentSurface surface;
    surface.available_modes = {Json{{"id", "default"}, {"name", "Default \"quoted\""}, {"description", "a\\b\n\tc"}}};
    surface.current_mode_id = "default";
    surface.current_mode = "Default";
    surface.config_options = {Json{{"id", "model"},
                                   {"name", "Model"},
                                   {"type", "select"},
                                   {"current_value", "fast"},
                                   {"options", Json::array({Json{{"value", "fast"}, {"name", "F \x01 \xC3\xA9"}}})}}};
    surface.available_commands = {Json{{"name", "review"}, {"description", "Runs the review"}}};
    session::TurnState turn;
    turn.last_turn_started_at = 5;
    return session::live_session_info_json(id, "agent", cwd, 1000, updated_at, std::uint64_t{3}, surface, turn);
  }

  // A live session that is stored too, then stored ones: one in a folder
  // whose name needs escaping (with a live preview preferred there) and
  // text that is not UTF-8, one that kept a live preview and was launched in
  // a mode, one nested deeper than the reader takes. The odd folder.
  std::string store_every_kind() {
    const std::string cwd = home.path().string();
    const std::string odd = cwd + "/\"odd\"\\ \xF0\x9F\x98\x80 \x7F";
    prefer(odd);
    add_live("live", cwd, {Json{{"t", "user_message"}}}, "agent", 1000, 4000);
    store("live", description("live", cwd, 99999), {});  // the live description stands for it

    Json escaped = description("escaped", odd, 3000);
    escaped["ended_reason"] = "line\nbreak \"quote\" \xFF";
    store("escaped", escaped, {});
    // The kept preview gives way to the current one, which the API writes
    // before "launch_mode", not last as the route's object has it.
    Json launched = description("launched", cwd, 3000);
    launched["launch_mode"] = "god";
    launched["live_preview"] =
        Json{{"enabled", true}, {"port", 1}, {"scope", "x"}, {"status", "running"}, {"updated_at", 1}};
    store("launched", launched, {});
    // A member nested deeper than the reader takes keeps the description a value.
    Json deep = description("deep", cwd, 2000);
    Json nested = Json::array();
    for (int i = 0; i < 200; ++i) nested = Json::array({std::move(nested)});
    deep["extra"] = std::move(nested);
    store("deep", deep, {});
    return odd;
  }

  void prefer(const std::string& cwd) {
    Json doc = Json::object();
    doc["live_preview"]["projects"][cwd] = preferences::live_preview_preference_to_json(
        preferences::LivePreviewProjectPreference{true, 5173, std::string("http2"), 77});
    write_preferences(json::dump(doc));
  }
};

TEST_F(SessionList, WrittenFromTheStoreAsTheRouteReplyWouldBe) {
  EXPECT_EQ(written(), "[]");
  const std::string odd = store_every_kind();
  const std::string text = written();
  EXPECT_EQ(text, from_route());
  auto list = json::parse(text);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 4u);
  std::vector<std::string> ids;
  for (const Json& session : *list) ids.push_back(session["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"live", "escaped", "launched", "deep"}));
  EXPECT_EQ((*list)[0]["updated_at"], 4000);
  EXPECT_EQ(json::dump((*list)[1]["live_preview"]),
            R"({"enabled":true,"port":5173,"scope":"project","tunnelProtocol":"http2","status":"stopped",)"
            R"("updated_at":77})");
  EXPECT_EQ((*list)[1]["cwd"], odd);
  EXPECT_EQ((*list)[1]["ended_reason"], "line\nbreak \"quote\" \xEF\xBF\xBD");
  EXPECT_EQ((*list)[2]["live_preview"]["status"], "stopped");
  EXPECT_EQ(session::testing::keys_of((*list)[2]).back(), "launch_mode");
  EXPECT_FALSE((*list)[3].contains("extra"));
}

// Phones and the relay get the route's own descriptions, written from the
// texts the store keeps: the same text as the route's body written out,
// whatever a description holds.
TEST_F(SessionList, ThePhonesListIsTheRoutesBodyWrittenFromTheStoresTexts) {
  std::size_t segments = 0;
  const auto phones_list = [&] {
    RestRequest r;
    r.method = "get";
    r.path = "/sessions";
    auto reply = run(dispatch_management_request_written(*manager, std::move(r)));
    EXPECT_EQ(reply.status, 200);
    segments = reply.body.segments.size();
    return json::joined(reply.body);
  };
  const auto route_body = [&] { return json::dump(request("GET", "/sessions").body); };
  EXPECT_EQ(phones_list(), "[]");

  store_every_kind();
  const std::string cwd = home.path().string();
  // Numbers of every kind, and a character written escaped.
  Json numbers = description("numbers", cwd, 2800);
  numbers["cost_turn"] = 0.1;
  numbers["big"] = 18446744073709551615u;
  numbers["negative"] = -5;
  numbers["ended_reason"] = "bell \x07";
  store("numbers", numbers, {});
  // A member of the preview's name, deeper in.
  Json nested_preview = description("nested-preview", cwd, 2500);
  nested_preview["extra"] = Json{{"live_preview", 1}};
  store("nested-preview", nested_preview, {});
  // No folder: no preview; members the API would refuse stay.
  store("bare", Json{{"id", "bare"}, {"updated_at", 2000}, {"who", Json::array({1, 2.5, "x", nullptr, false})}}, {});
  for (int i = 0; i < 50; ++i) store("s-" + std::to_string(i), description("s-" + std::to_string(i), cwd, i % 7), {});

  const std::string text = phones_list();
  EXPECT_EQ(text, route_body());
  EXPECT_EQ(Json::parse(text).size(), 57u);
  // The stored texts are shared, not copied: two segments at least for each.
  EXPECT_GE(segments, 2u * 50);
  EXPECT_EQ(phones_list(), text);
}

TEST_F(SessionList, EveryOtherReplyIsWrittenFromItsValue) {
  for (const char* path : {"/nowhere", "/agents", "/recent-project-launches"}) {
    RestRequest r;
    r.method = "GET";
    r.path = path;
    auto reply = run(dispatch_management_request_written(*manager, std::move(r)));
    RestResponse expected = request("GET", path);
    EXPECT_EQ(reply.status, expected.status) << path;
    EXPECT_EQ(json::joined(reply.body), json::dump(expected.body)) << path;
  }
}

TEST_F(SessionList, OneStoredSessionThatDoesNotFitFailsTheList) {
  const std::string cwd = home.path().string();
  store("fits", description("fits", cwd, 2), {});
  Json partial = description("partial", cwd, 1);
  partial.erase("agent_id");
  store("partial", partial, {});
  EXPECT_EQ(from_route(), "failure");
  EXPECT_EQ(written(), "failure");
}

TEST_F(SessionList, AStoredDescriptionChangedAfterItWasListedListsItsNewText) {
  // One API over the manager, as the daemon keeps it: the texts one listing
  // writes are there for the next.
  rest_api::RestApi api(*manager);
  auto listed = [&] {
    auto reply = run(api.get_sessions_written({}, {}, {}));
    return reply ? api::joined(*reply) : "failure";
  };
  // Each listed session's id and its member `key` ("-" when absent).
  auto column = [](const std::string& text, const char* key) {
    std::vector<std::string> out;
    for (const Json& session : json::parse(text).value_or(Json::array())) {
      out.push_back(session.at("id").get<std::string>() + "=" +
                    (session.contains(key) ? json::dump(session.at(key)) : std::string("-")));
    }
    return out;
  };
  const std::string cwd = home.path().string();
  const std::string moved = cwd + "/moved";
  prefer(moved);
  for (const char* id : {"updated", "renamed", "deleted", "revived"}) store(id, description(id, cwd, 100), {});
  const std::string first = listed();
  EXPECT_EQ(first, from_route());
  EXPECT_EQ(listed(), first);

  Json updated = description("updated", cwd, 200);
  updated["status"] = "ended";
  updated["ended_reason"] = "done";
  store("updated", updated, {});
  Json renamed = description("renamed", moved, 100);  // another folder, another preview
  renamed["agent_name"] = "Another";
  store("renamed", renamed, {});
  EXPECT_EQ(request("DELETE", "/sessions/deleted").status, 200);
  add_live("revived", cwd, {Json{{"t", "user_message"}}}, "agent", 1000, 150);

  std::string text = listed();
  EXPECT_EQ(text, from_route());
  EXPECT_EQ(column(text, "status"),
            (std::vector<std::string>{R"(updated="ended")", R"(revived="active")", R"(renamed="active")"}));
  EXPECT_EQ(column(text, "agent_name")[2], R"(renamed="Another")");
  EXPECT_EQ(column(text, "cwd")[2], "renamed=" + json::dump(Json(moved)));
  EXPECT_NE(column(text, "live_preview")[2].find(R"("port":5173)"), std::string::npos);
  EXPECT_EQ(column(text, "turn_count")[1], "revived=1");

  // The live session ends, and its record is written anew.
  manager->live_sessions->sessions.erase("revived");
  Json ended = description("revived", cwd, 300);
  ended["status"] = "ended";
  ended["ended_reason"] = "cancelled";
  store("revived", ended, {});
  text = listed();
  EXPECT_EQ(text, from_route());
  EXPECT_EQ(column(text, "ended_reason"),
            (std::vector<std::string>{R"(revived="cancelled")", R"(updated="done")", "renamed=-"}));
  EXPECT_EQ(listed(), text);
}

// What a listing keeps of a stored session's text is for the next listing
// only: once the session is deleted, the next listing lets its text go.
TEST_F(SessionList, ADeletedSessionsWrittenTextGoesAtTheNextListing) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  rest_api::RestApi api(*manager);
  const auto listed = [&] {
    auto reply = run(api.get_sessions_written({}, {}, {}));
    return reply ? api::joined(*reply).size() : 0;
  };
  const std::string cwd = home.path().string();
  // Larger than any block the allocator's large-block cache would keep.
  Json large = description("large", cwd, 100);
  large["agent_name"] = std::string(9 * kMiB, 'n');
  store("large", large, {});
  store("small", description("small", cwd, 200), {});
  ASSERT_GT(listed(), 9 * kMiB);
  ASSERT_GT(listed(), 9 * kMiB);  // from the kept texts

  EXPECT_EQ(request("DELETE", "/sessions/large").status, 200);
  const std::size_t before = test_support::heap_in_use();
  ASSERT_LT(listed(), kMiB);
  const std::size_t after = test_support::heap_in_use();
  EXPECT_LT(after + 6 * kMiB, before) << "let go: " << (before > after ? (before - after) / kMiB : 0) << " MiB";
}

}  // namespace
}  // namespace qv::router::testing
