#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/oneshot.h"
#include "bridge/history_prep.h"
#include "core/log_capture.h"
#include "json/writer.h"
#include "live_preview/live_preview_info.h"
#include "records/history.h"
#include "session/history_delivery.h"
#include "session/manager_fixture.h"
#include "session/session_record.h"

namespace qv::session {
namespace {

using json::Json;
using testing::keys_of;
using testing::ScopedEnv;
using Strings = std::vector<std::string>;

constexpr const char* kUnknown = "Session not found or no longer running";

Json user_message(const std::string& text) { return Json{{"t", "user_message"}, {"session_id", "s1"}, {"text", text}}; }
Json turn_done() { return Json{{"t", "turn_done"}, {"session_id", "s1"}}; }
Json tool_call(int i) { return Json{{"t", "tool_call"}, {"session_id", "s1"}, {"id", "tc" + std::to_string(i)}}; }

// `turns` complete turns of a user message, `calls` tool calls and a turn_done.
std::vector<Json> turns(int count, int calls = 1) {
  std::vector<Json> out;
  for (int t = 0; t < count; ++t) {
    out.push_back(user_message("turn " + std::to_string(t)));
    for (int c = 0; c < calls; ++c) out.push_back(tool_call(t * 100 + c));
    out.push_back(turn_done());
  }
  return out;
}

// A turn whose tool output is large enough to be thinned.
std::vector<Json> heavy_turn() {
  return {user_message("go"),
          Json{{"t", "tool_call_update"}, {"session_id", "s1"}, {"id", "t1"}, {"args", "x"},
               {"output", std::string(5000, 'o')}},
          turn_done()};
}

class HistoryDelivery : public testing::ManagerFixture {
 protected:
  Json preview_info(const std::string& id, const std::string& cwd) {
    return run(live_preview::live_preview_info(id, cwd, *manager->live_preview));
  }
  std::optional<std::uint32_t> thinning_entry(const std::string& client) {
    auto it = manager->history_thinning_versions->value.find(client);
    if (it == manager->history_thinning_versions->value.end()) return std::nullopt;
    return it->second;
  }
  bool binary_entry(const std::string& client) { return manager->binary_history_clients->value.contains(client); }
};

TEST_F(HistoryDelivery, AttachToUnknownSessionAnswersOneErrorAndKeepsTheThinningEntry) {
  run(attach_session(*manager, {"c1"}, "nope", true, 1u));
  auto reply = one();
  EXPECT_FALSE(reply.binary);
  EXPECT_EQ(reply.payload, (Json{{"t", "error"}, {"session_id", "nope"}, {"message", kUnknown}}));
  EXPECT_EQ(thinning_entry("c1"), 1u);
  EXPECT_TRUE(binary_entry("c1"));
  run(attach_session(*manager, {"c1"}, "nope", false, std::nullopt));
  one();
  EXPECT_EQ(thinning_entry("c1"), 0u);
  EXPECT_FALSE(binary_entry("c1"));
}

TEST_F(HistoryDelivery, AttachToStoredSessionSendsTheStoredObjectWithPreview) {
  const std::string cwd = (home.path() / "proj").string();
  auto events = turns(2);
  store("s1", Json{{"agent_id", "a"}, {"cwd", cwd}, {"status", "suspended"}}, events);
  store("s2", Json{{"agent_id", "a"}, {"cwd", 5}}, events);
  const Json stored1 = manager->records->get_session_record("s1")->session;
  const Json stored2 = manager->records->get_session_record("s2")->session;
  const auto files_before = session_files();

  run(attach_session(*manager, {"c1"}, "s1", false, std::nullopt));
  auto reply = one();
  EXPECT_FALSE(reply.binary);
  EXPECT_EQ(keys_of(reply.payload),
            (Strings{"t", "session", "history", "history_start", "history_total", "has_more_history"}));
  Json expected = stored1;
  expected["live_preview"] = preview_info("s1", cwd);
  EXPECT_EQ(reply.payload["session"], expected);
  EXPECT_EQ(keys_of(reply.payload["session"]).back(), "live_preview");
  EXPECT_EQ(reply.payload["history"], Json(events));
  EXPECT_EQ(reply.payload["history_total"], 6);
  EXPECT_FALSE(reply.payload.contains("pending_permission"));

  // A cwd that is not text leaves the stored object as it is.
  run(attach_session(*manager, {"c1"}, "s2", false, std::nullopt));
  EXPECT_EQ(one().payload["session"], stored2);

  EXPECT_FALSE(is_live("s1"));
  EXPECT_EQ(manager->records->get_session_record("s1")->session, stored1);
  EXPECT_EQ(session_files(), files_before);
}

TEST_F(HistoryDelivery, AttachToLiveSessionCarriesItsPendingPermission) {
  const std::string cwd = home.path().string();
  auto live = add_live("s1", cwd, turns(1));
  live.turn_state->value.last_turn_duration_ms = 7;

  run(attach_session(*manager, {"c1"}, "s1", false, std::nullopt));
  auto plain = one();
  EXPECT_EQ(keys_of(plain.payload),
            (Strings{"t", "session", "history", "history_start", "history_total", "has_more_history"}));
  Json description = live_session_info_json("s1", "agent", cwd, 1000, 2000, turns(1), acp::AgentSurface{},
                                            live.turn_state->value);
  description["live_preview"] = preview_info("s1", cwd);
  EXPECT_EQ(plain.payload["session"], description);
  EXPECT_EQ(live.reply_target->value.connection.client_id, "c1");

  auto [answer_tx, answer_rx] = async::make_oneshot<bridge::PermissionAnswer>();
  auto [other_tx, other_rx] = async::make_oneshot<bridge::PermissionAnswer>();
  const Json request{{"request_id", "perm-1"}, {"session_id", "s1"}, {"description", "write file"},
                     {"details", Json::object()}, {"t", "permission_request"}};
  Json other = request;
  other["request_id"] = "perm-2";
  other["session_id"] = "s9";
  manager->pending_permissions->insert("perm-2", bridge::PendingPermission{other, {}, std::move(other_tx)});
  manager->pending_permissions->insert("perm-1", bridge::PendingPermission{request, {}, std::move(answer_tx)});

  run(attach_session(*manager, {"c2"}, "s1", false, std::nullopt));
  auto reply = one();
  EXPECT_EQ(keys_of(reply.payload), (Strings{"t", "session", "history", "history_start", "history_total",
                                             "has_more_history", "pending_permission"}));
  EXPECT_EQ(reply.payload["pending_permission"], request);
  EXPECT_EQ(live.reply_target->value.connection.client_id, "c2");
  EXPECT_EQ(manager->pending_permissions->size(), 2u);
}

TEST_F(HistoryDelivery, ThinningOnlyForVersionOne) {
  const auto events = heavy_turn();
  add_live("s1", home.path().string(), events);
  struct Row {
    std::optional<std::uint32_t> version;
    bool thin;
  };
  for (const Row& r : {Row{1u, true}, Row{2u, false}, Row{std::nullopt, false}, Row{0u, false}}) {
    run(attach_session(*manager, {"c1"}, "s1", false, r.version));
    auto reply = one();
    EXPECT_EQ(reply.payload["history"], Json(bridge::prepare_history_events(events, r.thin)))
        << (r.version ? std::to_string(*r.version) : "none");
    EXPECT_EQ(reply.payload["history"][1]["output"].is_string(), !r.thin);
    EXPECT_EQ(run(client_thins_history(*manager, "c1")), r.thin);

    run(load_session_history(*manager, {"c1"}, "s1", 3));
    EXPECT_EQ(one().payload["history"], Json(bridge::prepare_history_events(events, r.thin)));
  }
}

// A history that gzip shrinks a lot.
std::vector<Json> compressible() {
  std::vector<Json> out = {user_message("start")};
  for (int i = 0; i < 40; ++i) out.push_back(tool_call(i));
  out.push_back(turn_done());
  return out;
}

TEST_F(HistoryDelivery, BinaryFrameOnlyWhenTheClientAllowsIt) {
  ScopedEnv min_bytes("QUILLVANE_HISTORY_BINARY_GZIP_MIN_BYTES", "64");
  const auto events = compressible();
  add_live("s1", home.path().string(), events);

  run(attach_session(*manager, {"c1"}, "s1", true, std::nullopt));
  auto frame = one();
  ASSERT_TRUE(frame.binary);
  EXPECT_EQ(keys_of(frame.envelope).back(), "target_client_id");
  EXPECT_EQ(frame.envelope["target_client_id"], "c1");
  EXPECT_EQ(frame.envelope["payload_type"], "session_state");
  EXPECT_EQ(frame.envelope["session_id"], "s1");
  EXPECT_EQ(frame.payload["history"], Json(events));

  run(attach_session(*manager, {"c1"}, "s1", false, std::nullopt));
  auto text = one();
  EXPECT_FALSE(text.binary);
  EXPECT_EQ(text.payload["t"], "session_state");
  EXPECT_EQ(text.envelope["target_client_id"], "c1");
  EXPECT_EQ(text.payload["history"], Json(events));

  // The attach reply of a stored session follows the attaching client too.
  store("stored", Json{{"agent_id", "a"}}, events);
  run(attach_session(*manager, {"c1"}, "stored", true, std::nullopt));
  auto stored = one();
  ASSERT_TRUE(stored.binary);
  EXPECT_EQ(stored.envelope["payload_type"], "session_state");
  EXPECT_EQ(stored.payload["history"], Json(events));

  // Below the threshold an allowed client still gets JSON.
  ScopedEnv high("QUILLVANE_HISTORY_BINARY_GZIP_MIN_BYTES", "100000000");
  run(attach_session(*manager, {"c1"}, "s1", true, std::nullopt));
  EXPECT_FALSE(one().binary);
}

TEST_F(HistoryDelivery, BinaryAllowanceIsPerClient) {
  ScopedEnv min_bytes("QUILLVANE_HISTORY_BINARY_GZIP_MIN_BYTES", "64");
  const auto events = compressible();
  add_live("s1", home.path().string(), events);
  add_live("s2", home.path().string(), events);
  store("stored", Json{{"agent_id", "a"}, {"cwd", home.path().string()}}, events);

  run(attach_session(*manager, {"A"}, "s1", true, std::nullopt));
  EXPECT_TRUE(one().binary);
  run(attach_session(*manager, {"B"}, "s2", false, std::nullopt));
  EXPECT_FALSE(one().binary);

  // B never allowed frames: JSON, though s1 was last attached with them.
  run(load_session_history(*manager, {"B"}, "s1", events.size()));
  auto for_b = one();
  EXPECT_FALSE(for_b.binary);
  EXPECT_EQ(for_b.payload["t"], "session_history");
  // A client that never attached gets JSON too.
  run(load_session_history(*manager, {"C"}, "s1", events.size()));
  EXPECT_FALSE(one().binary);
  // A allowed them: binary for either live session, JSON for a stored one.
  for (const char* id : {"s1", "s2"}) {
    run(load_session_history(*manager, {"A"}, id, events.size()));
    auto for_a = one();
    ASSERT_TRUE(for_a.binary) << id;
    EXPECT_EQ(for_a.envelope["payload_type"], "session_history");
    EXPECT_EQ(for_a.envelope["target_client_id"], "A");
    EXPECT_EQ(keys_of(for_a.envelope).back(), "target_client_id");
    EXPECT_EQ(for_a.payload["history"], Json(events));
  }
  run(load_session_history(*manager, {"A"}, "stored", events.size()));
  EXPECT_FALSE(one().binary);

  // A later attach without frames withdraws A's allowance.
  run(attach_session(*manager, {"A"}, "s2", false, std::nullopt));
  one();
  run(load_session_history(*manager, {"A"}, "s1", events.size()));
  EXPECT_FALSE(one().binary);
}

TEST_F(HistoryDelivery, ForgettingAClientDropsBothSettings) {
  run(attach_session(*manager, {"A"}, "nope", true, 1u));
  run(attach_session(*manager, {"B"}, "nope", true, 1u));
  sent();
  run(forget_client_history_settings(*manager, "A"));
  EXPECT_FALSE(thinning_entry("A"));
  EXPECT_FALSE(binary_entry("A"));
  EXPECT_FALSE(run(client_allows_binary_history(*manager, "A")));
  EXPECT_FALSE(run(client_thins_history(*manager, "A")));
  EXPECT_EQ(thinning_entry("B"), 1u);
  EXPECT_TRUE(run(client_allows_binary_history(*manager, "B")));
}

TEST_F(HistoryDelivery, LoadHistoryOfUnknownSessionAnswersAnError) {
  run(load_session_history(*manager, {"c1"}, "nope", 10));
  EXPECT_EQ(one().payload, (Json{{"t", "error"}, {"session_id", "nope"}, {"message", kUnknown}}));
}

TEST_F(HistoryDelivery, BeforeZeroGivesAnEmptyPageAndLogsIt) {
  add_live("s1", home.path().string(), turns(3));
  core::log::LogCapture capture("info");
  run(load_session_history(*manager, {"c1"}, "s1", 0));
  auto reply = one();
  EXPECT_EQ(reply.payload, (Json{{"t", "session_history"},
                                 {"session_id", "s1"},
                                 {"history", Json::array()},
                                 {"history_start", 0},
                                 {"history_total", 9},
                                 {"has_more_history", false}}));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("INFO quillvane::session: history page built"), std::string::npos) << line;
  const std::string json_bytes = "json_bytes=" + std::to_string(json::dump(reply.payload).size());
  for (const std::string& field : {std::string("transport=ws"), std::string("session_id=s1"), std::string("before=0"),
                                   std::string("history_start=0"), std::string("history_total=9"),
                                   std::string("has_more_history=false"), std::string("event_count=0"), json_bytes}) {
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  }
  // In this order.
  EXPECT_LT(line.find("transport="), line.find("before="));
  EXPECT_LT(line.find("before="), line.find("history_start="));
  EXPECT_LT(line.find("event_count="), line.find("json_bytes="));
}

TEST_F(HistoryDelivery, HugeBeforeCountsAsNegative) {
  add_live("s1", home.path().string(), turns(3));
  for (std::uint64_t before : {std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    run(load_session_history(*manager, {"c1"}, "s1", before));
    auto reply = one();
    EXPECT_EQ(reply.payload["history"], Json::array());
    EXPECT_EQ(reply.payload["history_start"], 0);
    EXPECT_EQ(reply.payload["has_more_history"], false);
  }
  // Past the end pages from the end.
  run(load_session_history(*manager, {"c1"}, "s1", 1000));
  EXPECT_EQ(one().payload["history"], Json(turns(3)));
}

TEST_F(HistoryDelivery, AttachIsNotLogged) {
  add_live("s1", home.path().string(), turns(3));
  core::log::LogCapture capture("info");
  run(attach_session(*manager, {"c1"}, "s1", false, std::nullopt));
  one();
  EXPECT_FALSE(capture.contains("history page built"));
}

TEST_F(HistoryDelivery, LimitIsIgnored) {
  const auto events = turns(10, 2);
  add_live("s1", home.path().string(), events);
  const auto expected = records::build_history_page(events, 40, 4);
  ASSERT_EQ(expected.history.size(), 16u);
  for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(1), std::optional<std::uint64_t>(50),
                                            std::optional<std::uint64_t>()}) {
    run(load_session_history(*manager, {"c1"}, "s1", 40, limit));
    auto reply = one();
    EXPECT_EQ(reply.payload["history"], Json(expected.history));
    EXPECT_EQ(reply.payload["history_start"], 24);
    EXPECT_EQ(reply.payload["has_more_history"], true);
  }
}

// 10,000 events in turns of every shape the page caps meet: runs of small
// turns (the turn cap), a long turn (the event cap) and a heavy one (the byte
// cap).
std::vector<Json> long_history() {
  std::vector<Json> out;
  for (int turn = 0; out.size() < 10000; ++turn) {
    const int shape = turn % 302;
    out.push_back(user_message("turn " + std::to_string(turn)));
    if (shape < 300) {
      out.push_back(tool_call(turn));
    } else if (shape == 300) {
      for (int i = 0; i < 1100; ++i) out.push_back(tool_call(i));
    } else {
      for (int i = 0; i < 30; ++i) {
        out.push_back(Json{{"t", "tool_call_update"}, {"session_id", "s1"}, {"output", std::string(9000, 'a' + i % 26)}});
      }
    }
    out.push_back(turn_done());
  }
  out.resize(10000);
  return out;
}

TEST_F(HistoryDelivery, PagingBackThroughALongStoredHistory) {
  ScopedEnv page_size("QUILLVANE_HISTORY_TURN_PAGE_SIZE", "1000");
  const auto events = long_history();
  ASSERT_EQ(events.size(), 10000u);
  store("s1", Json{{"agent_id", "a"}, {"cwd", home.path().string()}}, events);

  std::vector<Json> collected;
  std::uint64_t before = events.size();
  int pages = 0;
  bool turn_cap = false, event_cap = false, byte_cap = false;
  while (true) {
    ASSERT_LT(++pages, 1000);
    run(load_session_history(*manager, {"c1"}, "s1", before));
    auto reply = one();
    ASSERT_FALSE(reply.binary);
    const Json& history = reply.payload["history"];
    const std::uint64_t start = reply.payload["history_start"].get<std::uint64_t>();
    ASSERT_EQ(reply.payload["history_total"], 10000);
    ASSERT_EQ(start + history.size(), before) << "pages must be contiguous";
    ASSERT_GT(history.size(), 0u);
    std::uint64_t user_messages = 0;
    for (const Json& e : history) user_messages += e["t"] == "user_message";
    const std::uint64_t bytes = json::dump(history).size();
    EXPECT_LE(user_messages, 100u);
    EXPECT_LE(history.size(), 1200u);
    EXPECT_LE(bytes, 245760u);
    turn_cap |= user_messages == 100;
    event_cap |= history.size() > 1000;
    byte_cap |= bytes > 200000;
    EXPECT_EQ(reply.payload["has_more_history"], start > 0);
    collected.insert(collected.begin(), history.begin(), history.end());
    if (start == 0) break;
    before = start;
  }
  EXPECT_EQ(collected, events);
  EXPECT_TRUE(turn_cap);
  EXPECT_TRUE(event_cap);
  EXPECT_TRUE(byte_cap);
}

TEST_F(HistoryDelivery, HistoryPageFieldsKeepTheirPlace) {
  records::HistoryPage page{{Json{{"t", "x"}}}, 3, 4, true};
  Json reply{{"t", "r"}, {"history_start", 99}, {"z", 1}};
  add_history_page_fields(reply, page);
  EXPECT_EQ(keys_of(reply), (Strings{"t", "history_start", "z", "history", "history_total", "has_more_history"}));
  EXPECT_EQ(reply["history_start"], 3);
  EXPECT_EQ(reply["history"], Json::array({Json{{"t", "x"}}}));
}

}  // namespace
}  // namespace qv::session
