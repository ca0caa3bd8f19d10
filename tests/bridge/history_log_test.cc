// A session's history log as the one road of its output: what an attach
// copies and what it leaves to be sent, and the slots the rest of the
// session holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/session_fixture.h"
#include "support/scoped_env.h"

namespace qv::bridge {
namespace {

using json::Json;
using testing::SessionFixture;

Json text_update(const char* text) {
  return Json{{"sessionId", "agent-sess"},
              {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

// A piece recorded and held in a run for "c1" when a connection attaches;
// then another piece, and the end of the turn. The attacher gets the first
// piece once: in its copy when the run was held for it, otherwise its run
// leaves for the connection it was held for. An attach sent before the
// message that made "c1" the target (stamp 5) leaves the target as it is.
TEST(HistoryLog, AnAttachCopiesTheHistoryAndTakesTheTargetInOneStep) {
  test_support::ScopedEnv flush("QUILLVANE_DM_CHUNK_FLUSH_MS", "100000");  // the age rule stays out
  using Sent = std::tuple<std::string, std::uint64_t, std::string>;  // target, admission, data
  struct Row {
    ReplyTarget attacher;
    std::vector<Sent> sent;  // the chunk messages
    std::uint64_t target_sent = 0;
  };
  const Row rows[] = {
      {{{"c1"}}, {{"c1", 0, "b"}}},
      {{{"c1", 7}}, {{"c1", 0, "a"}, {"c1", 7, "b"}}},  // the id given to another connection
      {{{"c2"}}, {{"c1", 0, "a"}, {"c2", 0, "b"}}},
      {{{"c2"}, 6}, {{"c1", 0, "a"}, {"c2", 0, "b"}}, 5},
      {{{"c2"}, 4}, {{"c1", 0, "ab"}}, 5},  // sent before the target's message: the run goes on
  };
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attacher.connection.client_id + "/" + std::to_string(row.attacher.connection.admission) + "/" +
                 std::to_string(row.attacher.sent));
    SessionFixture s;
    s.reply_target->value.sent = row.target_sent;
    runtime.block_on(handle_session_update(s.client, text_update("a")));
    std::vector<Json> copied;
    runtime.block_on([&]() -> async::Task<void> {
      auto output = co_await s.history->hold_output();
      co_await s.history->attach(output, row.attacher, [&](const std::vector<Json>& events) { copied = events; });
    }());
    EXPECT_EQ(copied, s.events());
    const bool moved = row.attacher.sent >= row.target_sent;
    EXPECT_EQ(s.reply_target->value.connection, moved ? row.attacher.connection : outbound::ClientConnection{"c1"});
    runtime.block_on(handle_session_update(s.client, text_update("b")));
    runtime.block_on(s.history->flush(*s.client->outbound));

    std::vector<Sent> sent;
    for (const auto& m : s.out.drain()) {
      const Json envelope = Json::parse(m.data);
      sent.emplace_back(envelope["target_client_id"], m.admission.value_or(~0ull), envelope["payload"]["data"]);
    }
    EXPECT_EQ(sent, row.sent);
    EXPECT_EQ(s.events().size(), 2u);  // both pieces recorded, whatever was sent
  }
}

// The reply target and the text run are the log's own: setting the target
// takes the history's lock, and the run is the one its operations fill.
TEST(HistoryLog, TheSessionsSlotsAreTheLogsOwn) {
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  SessionFixture s;
  {
    auto target = s.reply_target->mutex.try_lock();
    ASSERT_TRUE(target);
    EXPECT_FALSE(s.history->mutex.try_lock());
  }
  runtime.block_on(handle_session_update(s.client, text_update("a")));
  ASSERT_TRUE(s.pending_chunk->value.pending);
  EXPECT_EQ(s.pending_chunk->value.pending->data, "a");
  EXPECT_EQ(s.pending_chunk->value.chunks_in, 1u);
}

}  // namespace
}  // namespace qv::bridge
