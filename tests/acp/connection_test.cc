// The JSON-RPC client against the scripted agent: answers given after the
// handler returned, the task runner's lifetime, and closing.
#include "acp/connection.h"

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "acp/agent_process.h"
#include "acp/command_text.h"
#include "acp/protocol.h"
#include "agent_fixture.h"
#include "async/oneshot.h"
#include "async/runtime.h"

namespace qv::acp {
namespace {

using testing::agent_command_text;

std::unique_ptr<AgentProcess> start_agent(asio::any_io_executor ex, const std::string& scenario) {
  auto parsed = parse_agent_command(agent_command_text(scenario));
  EXPECT_TRUE(parsed);
  auto agent = AgentProcess::start(ex, probe_agent_command(*parsed), StderrSink::forward);
  EXPECT_TRUE(agent) << agent.error().text();
  return std::move(*agent);
}

struct Turn {
  std::optional<std::string> stop_reason;
  std::string text;
  std::optional<RpcError> failure;
};

async::Task<void> one_turn(Connection& conn, Turn& turn) {
  auto init = co_await conn.request("initialize", initialize_request_json(kProtocolVersion));
  if (!init) co_return;
  auto created = co_await conn.request("session/new", new_session_request_json("/tmp"));
  if (!created) co_return;
  auto prompt = co_await conn.request("session/prompt", text_prompt_request_json((*created)["sessionId"].get<std::string>(), "hi"));
  if (prompt) turn.stop_reason = (*prompt)["stopReason"].get<std::string>();
}

TEST(Connection, RequestAnsweredAfterTheHandlerReturned) {
  async::Runtime runtime(async::RuntimeOptions{2, 2});
  Turn turn;
  std::atomic<int> second_answer_refused{0};
  runtime.block_on([&]() -> async::Task<void> {
    auto agent = start_agent(co_await asio::this_coro::executor, "normal");
    Connection& conn = agent->connection();
    conn.on_request("session/request_permission", [&](RequestContext cx) -> async::Task<HandlerResult> {
      auto spawned = cx.tasks.spawn([](Responder r, std::atomic<int>& refused) -> async::Task<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        r.respond(request_permission_response_json({"reject"}));
        if (!r.respond(Json::object())) ++refused;
      }(cx.responder, second_answer_refused));
      if (!spawned) co_return std::unexpected(RpcError::internal(Json(spawned.error())));
      co_return std::nullopt;  // answered by the task
    });
    conn.on_notification("session/update", [&](Json params) -> async::Task<void> {
      auto n = read_session_notification(params);
      if (n && n->kind == "agent_message_chunk") {
        if (auto text = text_of_content_block(n->update["content"])) turn.text += *text;
      }
      co_return;
    });
    turn.failure = co_await conn.run(one_turn(conn, turn));
    co_await agent->stop();
  }());
  EXPECT_EQ(turn.failure, std::nullopt);
  EXPECT_EQ(turn.stop_reason, "end_turn");
  EXPECT_EQ(turn.text, "Hello, world! [permission: reject]");
  EXPECT_EQ(second_answer_refused.load(), 1);
}

// State shared by the handler and the test body of TasksEndWithTheConnection.
struct OpenQuestion {
  async::OneShotReceiver<int> answer;     // never sent: an unanswered question
  async::OneShotSender<bool> asked;       // the handler has spawned its waiting task
  async::OneShotSender<bool> task_ended;  // true when the wait ended by cancellation
};

async::Task<void> wait_for_answer(std::shared_ptr<OpenQuestion> q) {
  bool cancelled = false;
  try {
    co_await q->answer.recv();
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  q->task_ended.send(cancelled);
}

async::Task<void> prompt_in_background(Connection& conn, async::OneShotReceiver<bool> asked) {
  co_await conn.request("initialize", initialize_request_json(kProtocolVersion));
  auto created = co_await conn.request("session/new", new_session_request_json("/tmp"));
  auto prompt = [](Connection& c, std::string id) -> async::Task<void> {
    co_await c.request("session/prompt", text_prompt_request_json(id, "hi"));
  };
  EXPECT_TRUE(conn.task_runner().spawn(prompt(conn, (*created)["sessionId"].get<std::string>())));
  co_await asked.recv();  // then return: the connection closes with the question open
}

TEST(Connection, TasksEndWithTheConnection) {
  async::Runtime runtime(async::RuntimeOptions{2, 2});
  std::optional<bool> task_cancelled;
  bool refused_after_close = false;
  runtime.block_on([&]() -> async::Task<void> {
    auto agent = start_agent(co_await asio::this_coro::executor, "normal");
    Connection& conn = agent->connection();
    auto q = std::make_shared<OpenQuestion>();
    auto [never_tx, never_rx] = async::make_oneshot<int>();
    auto [asked_tx, asked_rx] = async::make_oneshot<bool>();
    auto [ended_tx, ended_rx] = async::make_oneshot<bool>();
    q->answer = std::move(never_rx);
    q->asked = std::move(asked_tx);
    q->task_ended = std::move(ended_tx);
    conn.on_request("session/request_permission", [q](RequestContext cx) -> async::Task<HandlerResult> {
      EXPECT_TRUE(cx.tasks.spawn(wait_for_answer(q)));
      q->asked.send(true);
      co_return std::nullopt;
    });
    co_await conn.run(prompt_in_background(conn, std::move(asked_rx)));
    task_cancelled = co_await ended_rx.recv();
    refused_after_close = !conn.task_runner().spawn([]() -> async::Task<void> { co_return; }());
    co_await agent->stop();
  }());
  EXPECT_EQ(task_cancelled, true);
  EXPECT_TRUE(refused_after_close);
}

TEST(Connection, AgentExitFailsOutstandingRequests) {
  async::Runtime runtime(async::RuntimeOptions{2, 2});
  std::optional<RpcError> prompt_error;
  std::optional<RpcError> later_error;
  runtime.block_on([&]() -> async::Task<void> {
    auto agent = start_agent(co_await asio::this_coro::executor, "crash_after_new");
    Connection& conn = agent->connection();
    co_await conn.run([&]() -> async::Task<void> {
      co_await conn.request("initialize", initialize_request_json(kProtocolVersion));
      auto created = co_await conn.request("session/new", new_session_request_json("/tmp"));
      auto prompt = co_await conn.request("session/prompt", text_prompt_request_json((*created)["sessionId"].get<std::string>(), "hi"));
      if (!prompt) prompt_error = prompt.error();
      auto later = co_await conn.request("session/prompt", Json::object());
      if (!later) later_error = later.error();
    }());
    co_await agent->stop();
  }());
  ASSERT_TRUE(prompt_error);
  EXPECT_EQ(prompt_error->code, -32603);
  EXPECT_EQ(prompt_error->text(), "Internal error: agent connection closed");
  ASSERT_TRUE(later_error);
  EXPECT_EQ(later_error->code, -32603);
}

TEST(RpcErrorText, MessageAndData) {
  EXPECT_EQ(RpcError::internal().text(), "Internal error");
  EXPECT_EQ(RpcError::internal(Json("No such file")).text(), "Internal error: No such file");
  EXPECT_EQ((RpcError{-1, "m", Json{{"a", 1}}}.text()), R"(m: {"a":1})");
  EXPECT_EQ(RpcError::from_json(Json::parse(R"({"code":-32000,"message":"Auth"})")).text(), "Auth");
  EXPECT_EQ(RpcError::method_not_found("x/y").to_json().dump(), R"({"code":-32601,"message":"Method not found","data":"x/y"})");
}

}  // namespace
}  // namespace qv::acp
