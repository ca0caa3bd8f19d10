// The session update callback, driven directly: what reaches the client, the
// history and the agent surface, and in which order.
#include <gtest/gtest.h>

#include "bridge/session_fixture.h"
#include "support/scoped_env.h"

namespace qv::bridge {
namespace {

using json::Json;
using testing::SessionFixture;

class SessionUpdate : public ::testing::Test {
 protected:
  void update(const std::string& update_json) {
    Json params = Json::object();
    params["sessionId"] = "agent-sess";
    params["update"] = Json::parse(update_json);
    runtime.block_on(handle_session_update(s.client, params));
  }
  static std::string text(const char* kind, const char* t) {
    return std::string(R"({"sessionUpdate":")") + kind + R"(","content":{"type":"text","text":")" + t + R"("}})";
  }
  // The payloads sent so far, as compact text.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto& p : s.out.payloads()) out.push_back(p.dump());
    return out;
  }

  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  SessionFixture s;
};

TEST_F(SessionUpdate, ThreeChunksOneMessageThreeHistoryEntries) {
  // Far beyond the test's duration: a loaded machine must not make a run old.
  test_support::ScopedEnv flush("QUILLVANE_DM_CHUNK_FLUSH_MS", "100000");
  update(text("agent_message_chunk", "a"));
  update(text("agent_message_chunk", "b"));
  update(text("agent_message_chunk", "c"));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(s.events().size(), 3u);
  EXPECT_NE(s.client->last_activity_ms->load(), 0u);

  update(R"({"sessionUpdate":"plan","entries":[]})");
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"t":"chunk","session_id":"s1","kind":"text","data":"abc"})",
                        R"({"t":"plan","session_id":"s1","entries":[]})",
                    }));
  ASSERT_EQ(s.events().size(), 4u);
  EXPECT_EQ(s.events()[0].dump(), R"({"t":"chunk","session_id":"s1","kind":"text","data":"a"})");
  EXPECT_EQ(s.events()[3]["t"], "plan");
  EXPECT_EQ(s.pending_chunk->value.chunks_in, 3u);
  EXPECT_EQ(s.pending_chunk->value.frames_out, 1u);
}

TEST_F(SessionUpdate, TextThenThought) {
  update(text("agent_message_chunk", "Hello"));
  update(text("agent_thought_chunk", "hmm"));
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"t":"chunk","session_id":"s1","kind":"text","data":"Hello"})"}));
  EXPECT_EQ(s.pending_chunk->value.pending->kind, "thought");
}

TEST_F(SessionUpdate, ANewReplyTargetGetsItsOwnRun) {
  update(text("agent_message_chunk", "a"));
  s.reply_target->value = {"c2"};
  update(text("agent_message_chunk", "b"));
  auto msgs = s.out.drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(Json::parse(msgs[0].data)["target_client_id"], "c1");
  EXPECT_EQ(s.pending_chunk->value.pending->target.client_id, "c2");
}

// A run is held for the connection it began for: another connection under
// the same id (the relay gave the id to a new phone) starts its own, and the
// held run leaves addressed to the first one's admission.
TEST_F(SessionUpdate, ARunIsHeldForItsConnectionNotItsId) {
  s.reply_target->value = {"c1", 4};
  update(text("agent_message_chunk", "held"));
  s.reply_target->value = {"c1", 5};
  update(text("agent_message_chunk", "next"));
  auto msgs = s.out.drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].admission, std::optional<std::uint64_t>(4));
  EXPECT_EQ(Json::parse(msgs[0].data)["payload"]["data"], "held");
  EXPECT_EQ(s.pending_chunk->value.pending->target, (outbound::ClientConnection{"c1", 5}));
}

TEST_F(SessionUpdate, SurfaceUpdatesAreSentAfterPendingTextAndNotRecorded) {
  acp::apply_mode_state(s.client->agent_surface->value,
                        {"ask", {{"ask", "Ask", std::nullopt}, {"code", "Code", std::nullopt}}});
  update(text("agent_message_chunk", "x"));
  update(R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})");
  update(R"({"sessionUpdate":"current_mode_update","currentModeId":"nope"})");
  update(R"({"sessionUpdate":"usage_update","used":10,"size":1000,"cost":{"amount":0.5,"currency":"USD"}})");
  update(R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"web","description":"Search","input":{"hint":"query"}}]})");
  update(R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"m","name":"Model","type":"select","currentValue":"a","options":[{"value":"a","name":"A"}]}]})");
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"t":"chunk","session_id":"s1","kind":"text","data":"x"})",
                        R"({"t":"session_mode_update","session_id":"s1","mode":"Code","mode_id":"code"})",
                        R"({"t":"session_mode_update","session_id":"s1","mode":"nope","mode_id":"nope"})",
                        R"({"t":"session_usage_update","session_id":"s1","usage":{"used":10,"size":1000,"cost_amount":0.5,"cost_currency":"USD"}})",
                        R"({"t":"session_available_commands_update","session_id":"s1","available_commands":[{"name":"web","description":"Search","input_hint":"query"}]})",
                        R"({"t":"session_config_update","session_id":"s1","config_options":[{"id":"m","name":"Model","type":"select","current_value":"a","options":[{"value":"a","name":"A"}]}]})",
                    }));
  EXPECT_EQ(s.events().size(), 1u);  // only the chunk
  EXPECT_EQ(s.client->agent_surface->value.current_mode_id, "nope");
  EXPECT_FALSE(s.client->agent_surface->value.current_mode.has_value());
}

TEST_F(SessionUpdate, IgnoredUpdatesDoNotFlush) {
  update(text("agent_message_chunk", "x"));
  update(text("user_message_chunk", "me"));
  update(R"({"sessionUpdate":"session_info_update","title":"t"})");
  update(R"({"sessionUpdate":"something_new"})");
  runtime.block_on(handle_session_update(s.client, Json::parse(R"({"nonsense":true})")));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(s.events().size(), 1u);
  EXPECT_TRUE(s.pending_chunk->value.pending.has_value());
}

TEST_F(SessionUpdate, ToolCallContentBecomesContentBlocks) {
  update(text("agent_message_chunk", "x"));
  update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Edit","content":[
      {"type":"content","content":{"type":"text","text":"ignored"}},
      {"type":"content","content":{"type":"image","mimeType":"image/png","data":"QUJD"}},
      {"type":"diff","path":"/a","oldText":"1","newText":"2"}]})");
  update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","content":[
      {"type":"terminal","terminalId":"x"},
      {"type":"content","content":{"type":"resource_link","name":"n","uri":"u"}}]})");
  update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1"})");
  std::vector<std::string> expected = {
      R"({"t":"chunk","session_id":"s1","kind":"text","data":"x"})",
      R"({"t":"tool_call","session_id":"s1","call_id":"t1","name":"Edit","args":null})",
      R"({"t":"content_block","session_id":"s1","block":{"type":"image","data":"QUJD","mime_type":"image/png"}})",
      R"({"t":"tool_call_update","session_id":"s1","call_id":"t1","status":"completed","args":null})",
      R"({"t":"content_block","session_id":"s1","block":{"type":"resource_link","name":"n","uri":"u"}})",
      R"({"t":"tool_call_update","session_id":"s1","call_id":"t1","status":"","args":null})",
  };
  EXPECT_EQ(sent(), expected);
  ASSERT_EQ(s.events().size(), 6u);  // the chunk and every event
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(s.events()[i].dump(), expected[i]);
}

TEST_F(SessionUpdate, NonTextMessageChunkIsAContentBlock) {
  update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"audio","mimeType":"audio/wav","data":"QUJDRA=="}})");
  update(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"image","mimeType":"image/png","data":"QUJD"}})");
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"t":"content_block","session_id":"s1","block":{"type":"audio","mime_type":"audio/wav","bytes":4}})"}));
  EXPECT_EQ(s.events().size(), 1u);
}

// An event goes to the reply target as it is when the event is recorded; a
// prompt's sender that is no longer the reply target gets its event too.
TEST_F(SessionUpdate, RecordAndSendEventReachesTheReplyTarget) {
  struct Row {
    const char* name;
    std::optional<outbound::ClientConnection> also;
    std::vector<std::string> targets;
  };
  const Row rows[] = {
      {"the reply target alone", std::nullopt, {"c1"}},
      {"also the reply target", outbound::ClientConnection{"c1"}, {"c1"}},
      {"also another connection", outbound::ClientConnection{"c9"}, {"c9", "c1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<std::uint64_t> last{0};
    SessionFixture f;
    const Json event = Json::parse(R"({"t":"turn_done","session_id":"s1"})");
    if (row.also) {
      runtime.block_on(record_and_send_event(event, *f.out.sink, *f.history, last, *row.also));
    } else {
      runtime.block_on(record_and_send_event(event, *f.out.sink, *f.history, last));
    }
    EXPECT_EQ(f.events(), std::vector<Json>{event});
    EXPECT_GT(last.load(), 0u);
    std::vector<std::string> targets;
    for (const auto& m : f.out.drain()) {
      const Json envelope = Json::parse(m.data);
      EXPECT_EQ(envelope["payload"], event);
      targets.push_back(envelope["target_client_id"]);
    }
    EXPECT_EQ(targets, row.targets);
  }
}

// The updates of one read, handled as a batch, give exactly what one at a
// time gives: messages, history and counters, with text pieces between
// other updates, ignored ones, malformed ones and text-like ones that are no
// text piece (so the batch's own reading of a piece agrees with the rest).
TEST(SessionUpdateBatch, GivesWhatOneAtATimeGives) {
  test_support::ScopedEnv flush("QUILLVANE_DM_CHUNK_FLUSH_MS", "100000");  // the age rule stays out
  const char* const updates[] = {
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"b"}}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"plan","entries":[]}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"c"}}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text"}}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":7}}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk","content":"text"}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk"}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","mimeType":"image/png","data":"QUJD"}}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"Text","text":"x"}}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"u"}}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"session_info_update","title":"t"}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"d"}}})",
      R"({"sessionId":7,"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"no id"}}})",
      R"({"sessionId":"a","update":[{"sessionUpdate":"agent_message_chunk"}]})",
      R"({"sessionId":"a","update":{"sessionUpdate":5,"content":{"type":"text","text":"no kind"}}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"e"}}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"tool_call","toolCallId":"1","title":"t","content":[{"type":"content","content":{"type":"image","mimeType":"image/png","data":"QUJD"}}]}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"f"}}})",
      R"({"sessionId":"a","update":{"sessionUpdate":"usage_update","used":1,"size":2}})",
      R"([1,2])",
      R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"g"}}})",
  };
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  SessionFixture single;
  SessionFixture batched;
  std::vector<Json> batch;
  for (const char* u : updates) {
    runtime.block_on(handle_session_update(single.client, Json::parse(u)));
    batch.push_back(Json::parse(u));
  }
  runtime.block_on(handle_session_updates(batched.client, std::move(batch)));
  for (SessionFixture* f : {&single, &batched}) {
    runtime.block_on(f->history->flush(*f->client->outbound));
  }
  auto texts = [](SessionFixture& f) {
    std::vector<std::string> out;
    for (auto& p : f.out.payloads()) out.push_back(p.dump());
    return out;
  };
  auto sent = texts(single);
  EXPECT_EQ(texts(batched), sent);
  EXPECT_EQ(batched.events(), single.events());
  EXPECT_EQ(batched.pending_chunk->value.chunks_in, single.pending_chunk->value.chunks_in);
  EXPECT_EQ(batched.pending_chunk->value.frames_out, single.pending_chunk->value.frames_out);
  // And what that is: the text pieces coalesced around the other messages.
  EXPECT_EQ(single.pending_chunk->value.chunks_in, 9u);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"t":"chunk","session_id":"s1","kind":"text","data":"ab"})");
  EXPECT_EQ(sent.back(), R"({"t":"chunk","session_id":"s1","kind":"text","data":"g"})");
}

}  // namespace
}  // namespace qv::bridge
