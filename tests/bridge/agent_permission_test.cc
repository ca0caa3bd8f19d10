// The callbacks on a real agent connection (the scripted SDK agent): a
// permission request reaches the client, is answered through the registry,
// and the agent receives the chosen option; open requests end with their
// session or connection.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "acp/agent_fixture.h"
#include "acp/agent_process.h"
#include "acp/command_text.h"
#include "acp/protocol.h"
#include "bridge/session_fixture.h"
#include "json/writer.h"

namespace qv::bridge {
namespace {

using json::Json;
using testing::SessionFixture;

constexpr const char* kSets =
    R"(QV_PERMISSION_SETS='[["allow_once","reject_once"],["reject_always","allow_always"],["allow_once"]]')";

std::unique_ptr<acp::AgentProcess> start_agent(async::asio::any_io_executor ex) {
  auto parsed = acp::parse_agent_command(acp::testing::agent_command_text("permissions", kSets));
  EXPECT_TRUE(parsed);
  auto agent = acp::AgentProcess::start(ex, acp::probe_agent_command(*parsed), acp::StderrSink::forward);
  EXPECT_TRUE(agent) << agent.error().text();
  return std::move(*agent);
}

// Opens the agent-side session and starts the prompt on the connection's
// task runner; `done` gets the stop reason (or "failed").
async::Task<void> open_and_prompt(acp::Connection& conn, async::OneShotSender<std::string> done) {
  auto init = co_await conn.request("initialize", acp::initialize_request_json(acp::kProtocolVersion));
  EXPECT_TRUE(init);
  auto created = co_await conn.request("session/new", acp::new_session_request_json("/tmp"));
  EXPECT_TRUE(created);
  auto prompt = [](acp::Connection& c, std::string id, async::OneShotSender<std::string> done) -> async::Task<void> {
    auto r = co_await c.request("session/prompt", acp::text_prompt_request_json(id, "go"));
    done.send(r ? (*r)["stopReason"].get<std::string>() : "failed");
  };
  EXPECT_TRUE(conn.task_runner().spawn(prompt(conn, (*created)["sessionId"].get<std::string>(), std::move(done))));
}

// The next envelope that carries a permission request.
async::Task<Json> next_permission_envelope(async::Receiver<outbound::WsMessage>& rx) {
  while (auto m = co_await rx.recv()) {
    Json env = Json::parse(m->data);
    if (env["payload"].value("t", "") == "permission_request") co_return env;
  }
  co_return Json();
}

std::string final_text(SessionFixture& s) {
  std::string text;
  for (auto& p : s.out.payloads()) {
    if (p["t"] == "chunk" && p["kind"] == "text") text += p["data"].get<std::string>();
  }
  return text;
}

TEST(AgentPermission, AnswersThroughTheRegistryReachTheAgent) {
  async::Runtime runtime(async::RuntimeOptions{2, 2});
  SessionFixture s;
  std::vector<Json> asked;
  std::string stop_reason;
  runtime.block_on([&]() -> async::Task<void> {
    auto agent = start_agent(co_await async::asio::this_coro::executor);
    acp::Connection& conn = agent->connection();
    register_session_client(conn, s.client);
    auto main = [&]() -> async::Task<void> {
      auto [done_tx, done_rx] = async::make_oneshot<std::string>();
      co_await open_and_prompt(conn, std::move(done_tx));
      const PermissionAnswer answers[] = {
          {"reject_once-1", std::nullopt},  // the named option
          {std::nullopt, true},             // the first allow kind
          {"x", std::nullopt},              // neither: cancelled
      };
      for (const auto& answer : answers) {
        Json env = co_await next_permission_envelope(s.out.receiver);
        EXPECT_EQ(s.registry->size(), 1u);
        EXPECT_EQ(s.registry->message_for_session("s1"), env["payload"]);
        asked.push_back(env);
        EXPECT_TRUE(answer_permission_request(*s.registry, env["payload"]["request_id"].get<std::string>(), answer));
      }
      stop_reason = (co_await done_rx.recv()).value_or("");
      co_await s.history->flush(*s.client->outbound);
    };
    co_await conn.run(main());
    co_await agent->stop();
  }());

  EXPECT_EQ(stop_reason, "end_turn");
  EXPECT_EQ(final_text(s), "reject_once-1,allow_always-1,cancelled");
  EXPECT_EQ(s.registry->size(), 0u);

  ASSERT_EQ(asked.size(), 3u);
  const std::string first_id = asked[0]["payload"]["request_id"].get<std::string>();
  ASSERT_TRUE(first_id.starts_with("perm-"));
  const std::size_t cut = first_id.rfind('-') + 1;
  const std::uint64_t n = std::stoull(first_id.substr(cut));
  EXPECT_EQ(asked[1]["payload"]["request_id"], first_id.substr(0, cut) + std::to_string(n + 1));
  EXPECT_EQ(json::dump(asked[0]),
            R"({"type":"daemon_message","target_client_id":"c1","payload":{"request_id":")" + first_id +
                R"(","session_id":"s1","description":"Agent requested permission","details":{"sessionId":"sess-1",)"
                R"("toolCall":{"toolCallId":"call-p"},"options":[{"optionId":"allow_once-0","name":"allow_once",)"
                R"("kind":"allow_once"},{"optionId":"reject_once-1","name":"reject_once","kind":"reject_once"}]},)"
                R"("t":"permission_request"},"notify":{"kind":"permission","session_id":"s1"}})");
  // Every question is in the history, as sent.
  std::size_t recorded = 0;
  for (const auto& e : s.events()) recorded += e["t"] == "permission_request";
  EXPECT_EQ(recorded, 3u);
}

TEST(AgentPermission, EndingTheSessionCancelsItsOpenRequests) {
  async::Runtime runtime(async::RuntimeOptions{2, 2});
  SessionFixture s;
  runtime.block_on([&]() -> async::Task<void> {
    auto agent = start_agent(co_await async::asio::this_coro::executor);
    acp::Connection& conn = agent->connection();
    register_session_client(conn, s.client);
    auto main = [&]() -> async::Task<void> {
      auto [done_tx, done_rx] = async::make_oneshot<std::string>();
      co_await open_and_prompt(conn, std::move(done_tx));
      for (int i = 0; i < 3; ++i) {
        co_await next_permission_envelope(s.out.receiver);
        EXPECT_EQ(s.registry->remove_session("s1"), 1u);
      }
      EXPECT_EQ((co_await done_rx.recv()).value_or(""), "end_turn");
      co_await s.history->flush(*s.client->outbound);
    };
    co_await conn.run(main());
    co_await agent->stop();
  }());
  EXPECT_EQ(final_text(s), "cancelled,cancelled,cancelled");
}

TEST(AgentPermission, AClosedConnectionLeavesNoOpenRequest) {
  async::Runtime runtime(async::RuntimeOptions{2, 2});
  SessionFixture s;
  runtime.block_on([&]() -> async::Task<void> {
    auto ex = co_await async::asio::this_coro::executor;
    auto agent = start_agent(ex);
    acp::Connection& conn = agent->connection();
    register_session_client(conn, s.client);
    auto main = [&]() -> async::Task<void> {
      auto [done_tx, done_rx] = async::make_oneshot<std::string>();
      co_await open_and_prompt(conn, std::move(done_tx));
      Json env = co_await next_permission_envelope(s.out.receiver);
      EXPECT_EQ(s.registry->size(), 1u);
      // Returning closes the connection with the question still open.
    };
    co_await conn.run(main());
    // The waiting task unwinds on the connection's strand; let it run.
    for (int i = 0; i < 100000 && s.registry->size() != 0; ++i) {
      co_await boost::asio::post(ex, async::asio::use_awaitable);
    }
    co_await agent->stop();
  }());
  EXPECT_EQ(s.registry->size(), 0u);
  // A late answer finds nothing.
  EXPECT_FALSE(s.registry->answer("perm-unknown", {}));
}

}  // namespace
}  // namespace qv::bridge
