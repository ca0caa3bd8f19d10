#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "records/history.h"
#include "records/history_thinning.h"
#include "session/history_delivery.h"
#include "session/manager_fixture.h"
#include "session/turn_detail.h"

namespace qv::session {
namespace {

using json::Json;
using testing::keys_of;
using testing::ScopedEnv;
using Strings = std::vector<std::string>;

Json prompt_of(const std::string& text) { return Json{{"t", "user_message"}, {"session_id", "s1"}, {"text", text}}; }
Json turn_done() { return Json{{"t", "turn_done"}, {"session_id", "s1"}}; }
Json reply_chunk(const std::string& data) {
  return Json{{"t", "chunk"}, {"session_id", "s1"}, {"kind", "agent_message"}, {"data", data}};
}
Json heavy_update(const std::string& id) {
  return Json{{"t", "tool_call_update"}, {"session_id", "s1"}, {"id", id}, {"args", "0123456789"},
              {"output", std::string(5000, 'o')}};
}
Json diff() {
  return Json{{"t", "diff"}, {"session_id", "s1"}, {"path", "a.txt"}, {"old", "one\n"}, {"new", "two\n"}};
}

class TurnDetail : public testing::ManagerFixture {
 protected:
  // Records the client's history settings the way a phone does.
  void negotiate(const std::string& client, std::optional<std::uint32_t> version, bool binary = false) {
    run(attach_session(*manager, {client}, "no-such-session", binary, version));
    sent();
  }
  Json detail(const std::string& client, const std::string& session, std::uint64_t index) {
    run(load_turn_detail(*manager, {client}, session, "req-7", index));
    auto reply = one();
    EXPECT_FALSE(reply.binary);
    return reply.payload;
  }
};

TEST_F(TurnDetail, ErrorsInTheOrderTheirConditionsAreTested) {
  // A turn with a tool call at position 1.
  store("s1", Json{{"agent_id", "a"}, {"cwd", "/w"}},
        {prompt_of("hi"), Json{{"t", "tool_call"}, {"session_id", "s1"}, {"id", "t"}}, turn_done()});
  negotiate("v1", 1u);
  negotiate("v2", 2u);
  negotiate("none", std::nullopt);
  struct Row {
    std::string client;
    std::string session;
    std::uint64_t index;
    std::string code;
    std::string message;
  };
  const std::string capability = "Connection did not negotiate history_thinning_version 1";
  for (const Row& r : {
           Row{"never-attached", "gone", 0, "unauthorized", "Session not found or no longer running"},
           Row{"v1", "gone", 0, "unauthorized", "Session not found or no longer running"},
           Row{"v2", "s1", 0, "capability", capability},
           Row{"none", "s1", 0, "capability", capability},
           Row{"never-attached", "s1", 0, "capability", capability},
           Row{"v2", "s1", 3, "capability", capability},
           Row{"v1", "s1", 3, "range", "turn_start_index out of range"},
           Row{"v1", "s1", ~std::uint64_t{0}, "range", "turn_start_index out of range"},
           Row{"v1", "s1", 1, "not_turn_start", "turn_start_index is not a user_message"},
           Row{"v1", "s1", 2, "not_turn_start", "turn_start_index is not a user_message"},
       }) {
    Json reply = detail(r.client, r.session, r.index);
    EXPECT_EQ(reply, (Json{{"t", "turn_detail_error"},
                           {"session_id", r.session},
                           {"request_id", "req-7"},
                           {"code", r.code},
                           {"message", r.message}}))
        << r.client << " " << r.session << " " << r.index;
    EXPECT_EQ(keys_of(reply), (Strings{"t", "session_id", "request_id", "code", "message"}));
  }
  EXPECT_EQ(detail("v1", "s1", 0)["t"], "turn_detail");
}

TEST_F(TurnDetail, PositionsCountCoalescedEventsAndEntriesKeepEventOrder) {
  std::vector<Json> events;
  for (int i = 0; i < 10; ++i) events.push_back(reply_chunk("part" + std::to_string(i) + " "));
  events.push_back(prompt_of("go"));
  events.push_back(heavy_update("t1"));
  events.push_back(diff());
  events.push_back(turn_done());
  ASSERT_EQ(records::coalesce_history_chunks(events).size(), 5u);
  add_live("s1", "/w", events);
  negotiate("c1", 1u);

  Json reply = detail("c1", "s1", 1);
  EXPECT_EQ(keys_of(reply), (Strings{"t", "session_id", "request_id", "turn_start_index", "details"}));
  EXPECT_EQ(reply["turn_start_index"], 1);
  EXPECT_EQ(reply["request_id"], "req-7");
  ASSERT_EQ(reply["details"].size(), 2u);
  const Json& output = reply["details"][0];
  const Json& diff_entry = reply["details"][1];
  EXPECT_EQ(keys_of(output), (Strings{"detail_ref", "payload"}));
  EXPECT_EQ(output["detail_ref"], records::detail_id(1, 2, "output"));
  EXPECT_TRUE(output["detail_ref"].get<std::string>().ends_with("output"));
  EXPECT_EQ(output["payload"], std::string(5000, 'o'));
  EXPECT_EQ(diff_entry["detail_ref"], records::detail_id(1, 3, "diff"));
  EXPECT_TRUE(diff_entry["detail_ref"].get<std::string>().ends_with("diff"));

  // Position 10 would be the user message before coalescing; now it is past the end.
  EXPECT_EQ(detail("c1", "s1", 10)["code"], "range");
  EXPECT_EQ(detail("c1", "s1", 4)["code"], "not_turn_start");
}

TEST_F(TurnDetail, TheRunningTurnCanBeDetailed) {
  add_live("s1", "/w", {prompt_of("one"), heavy_update("a"), turn_done(), prompt_of("two"), diff(),
                        heavy_update("b")});
  negotiate("c1", 1u);
  Json reply = detail("c1", "s1", 3);
  ASSERT_EQ(reply["details"].size(), 2u);
  EXPECT_EQ(reply["details"][0]["detail_ref"], records::detail_id(3, 4, "diff"));
  EXPECT_EQ(reply["details"][1]["detail_ref"], records::detail_id(3, 5, "output"));
  // A turn without heavy payloads answers an empty list.
  store("light", Json{{"agent_id", "a"}}, {prompt_of("x"), turn_done()});
  EXPECT_EQ(detail("c1", "light", 0)["details"], Json::array());
}

TEST_F(TurnDetail, SessionTurnRefusals) {
  add_live("s1", "/w", {prompt_of("one"), heavy_update("a"), turn_done(), prompt_of("two"), heavy_update("b")});
  struct Row {
    std::string session;
    std::uint64_t index;
    std::string message;
  };
  for (const Row& r : {Row{"gone", 0, "Session not found or no longer running"},
                       Row{"s1", 3, "Session turn is not complete yet"},
                       Row{"s1", 4, "Session turn is not complete yet"},
                       Row{"s1", 5, "Session turn is no longer available"},
                       Row{"s1", ~std::uint64_t{0}, "Session turn is no longer available"}}) {
    run(load_session_turn(*manager, {"c1"}, r.session, r.index));
    auto reply = one();
    EXPECT_EQ(reply.payload, (Json{{"t", "error"}, {"session_id", r.session}, {"message", r.message}})) << r.index;
    EXPECT_EQ(reply.envelope["notify"]["kind"], "error");
  }
}

TEST_F(TurnDetail, SessionTurnOnTurnDone) {
  std::vector<Json> events = {prompt_of("one"), turn_done()};
  for (int i = 0; i < 3; ++i) events.push_back(reply_chunk("c" + std::to_string(i)));
  events.push_back(prompt_of("two"));
  events.push_back(heavy_update("b"));
  events.push_back(diff());
  events.push_back(turn_done());
  events.push_back(prompt_of("three"));
  store("s1", Json{{"agent_id", "a"}}, events);
  // A thinning client still gets the full payloads.
  negotiate("c1", 1u, true);

  // Coalesced: um, td, chunk, um(3), update(4), diff(5), td(6), um(7).
  run(load_session_turn(*manager, {"c1"}, "s1", 6));
  auto reply = one();
  EXPECT_FALSE(reply.binary);
  EXPECT_EQ(keys_of(reply.payload), (Strings{"t", "session_id", "history", "history_start", "history_total",
                                             "has_more_history", "event_index"}));
  EXPECT_EQ(reply.payload["t"], "session_turn");
  EXPECT_EQ(reply.payload["history"], Json::array({prompt_of("two"), heavy_update("b"), diff(), turn_done()}));
  EXPECT_EQ(reply.payload["history_start"], 3);
  EXPECT_EQ(reply.payload["history_total"], 8);
  EXPECT_EQ(reply.payload["has_more_history"], true);
  EXPECT_EQ(reply.payload["event_index"], 6);

  run(load_session_turn(*manager, {"c1"}, "s1", 1));
  auto first = one();
  EXPECT_EQ(first.payload["history"], Json::array({prompt_of("one"), turn_done()}));
  EXPECT_EQ(first.payload["has_more_history"], false);
  EXPECT_EQ(first.payload["event_index"], 1);
}

TEST_F(TurnDetail, SessionTurnTravelsAsBinaryOnlyForALiveSessionAndAnAllowingClient) {
  ScopedEnv min_bytes("QUILLVANE_HISTORY_BINARY_GZIP_MIN_BYTES", "64");
  const std::vector<Json> events = {prompt_of("one"), heavy_update("a"), turn_done()};
  add_live("live", "/w", events);
  store("stored", Json{{"agent_id", "a"}}, events);
  negotiate("yes", std::nullopt, true);
  negotiate("no", std::nullopt, false);

  run(load_session_turn(*manager, {"yes"}, "live", 2));
  auto frame = one();
  ASSERT_TRUE(frame.binary);
  EXPECT_EQ(frame.envelope["payload_type"], "session_turn");
  EXPECT_EQ(frame.envelope["event_index"], 2);
  EXPECT_EQ(keys_of(frame.envelope).back(), "target_client_id");
  EXPECT_EQ(frame.envelope["target_client_id"], "yes");
  EXPECT_EQ(frame.payload["history"], Json(events));

  for (const auto& [client, session] : {std::pair<std::string, std::string>{"no", "live"}, {"yes", "stored"},
                                        {"never", "live"}}) {
    run(load_session_turn(*manager, {client}, session, 2));
    auto reply = one();
    EXPECT_FALSE(reply.binary) << client << " " << session;
    EXPECT_EQ(reply.payload["history"], Json(events));
  }
}

TEST(TurnDetailMessages, Builders) {
  EXPECT_EQ(json::dump(build_turn_detail_error("s", "r", "range", "m")),
            R"({"t":"turn_detail_error","session_id":"s","request_id":"r","code":"range","message":"m"})");
  std::vector<records::DetailEntry> entries{{"0:1:args", Json{{"a", 1}}}, {"0:2:diff", Json("x")}};
  EXPECT_EQ(json::dump(build_turn_detail_entries(std::move(entries))),
            R"([{"detail_ref":"0:1:args","payload":{"a":1}},{"detail_ref":"0:2:diff","payload":"x"}])");
  EXPECT_EQ(build_turn_detail_entries({}), Json::array());
}

}  // namespace
}  // namespace qv::session
