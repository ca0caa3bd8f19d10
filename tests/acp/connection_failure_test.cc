// How a connection ends when its agent misbehaves (the raw misbehaving agent
// of tests/agents): a broken connection abandons main and is the result; an
// agent that closes its output, or its input, leaves main running with
// failing requests;
// notifications read together reach a batch handler together, in order.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acp/agent_process.h"
#include "acp/command_text.h"
#include "acp/connection.h"
#include "acp/protocol.h"
#include "async/runtime.h"

namespace qv::acp {
namespace {


std::unique_ptr<AgentProcess> start_command(asio::any_io_executor ex, const std::string& command) {
  auto parsed = parse_agent_command(command);
  EXPECT_TRUE(parsed) << command;
  auto agent = AgentProcess::start(ex, probe_agent_command(*parsed), StderrSink::forward);
  EXPECT_TRUE(agent) << agent.error().text();
  return std::move(*agent);
}

std::string misbehaving(const std::string& mode) {
  return "QV_MISBEHAVE=" + mode + " node '" + std::string(QV_SOURCE_DIR) + "/tests/agents/misbehaving_agent.mjs'";
}

// What main saw: the answers it got, and whether it was abandoned.
struct Seen {
  std::vector<std::string> answers;  // "ok" or the error's text, per request
  bool abandoned = false;
  bool closed_seen = false;
};

async::Task<void> record(Connection& conn, Seen& seen, std::string method, Json params) {
  auto reply = co_await conn.request(std::move(method), std::move(params));
  seen.answers.push_back(reply ? "ok" : reply.error().text());
}

// initialize, session/new, then a prompt (answered or not); `then` runs last.
async::Task<void> main_task(Connection& conn, Seen& seen, bool wait_for_close) {
  try {
    co_await record(conn, seen, "initialize", initialize_request_json(kProtocolVersion));
    co_await record(conn, seen, "session/new", new_session_request_json("/tmp"));
    co_await record(conn, seen, "session/prompt", text_prompt_request_json("m1", "hi"));
    if (wait_for_close) {
      co_await conn.closed();
      seen.closed_seen = true;
      co_await record(conn, seen, "session/prompt", text_prompt_request_json("m1", "again"));
    }
  } catch (const boost::system::system_error& e) {
    seen.abandoned = e.code() == asio::error::operation_aborted;
    throw;
  }
}

struct Ended {
  Seen seen;
  std::optional<RpcError> failure;
};

Ended run_against(const std::string& mode, bool wait_for_close = false) {
  async::Runtime runtime(async::RuntimeOptions{2, 2});
  Ended ended;
  runtime.block_on([&]() -> async::Task<void> {
    auto agent = start_command(co_await asio::this_coro::executor, misbehaving(mode));
    Connection& conn = agent->connection();
    ended.failure = co_await conn.run(main_task(conn, ended.seen, wait_for_close));
    EXPECT_TRUE(conn.is_closed());
    co_await agent->stop();
  }());
  return ended;
}

TEST(ConnectionFailure, AnOversizedMessageAbandonsMainAndIsTheResult) {
  Ended ended = run_against("oversized");
  ASSERT_TRUE(ended.failure);
  EXPECT_EQ(ended.failure->text(), "Internal error: agent message too large");
  // The prompt the agent never answered was not failed: main was cancelled.
  EXPECT_EQ(ended.seen.answers, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_TRUE(ended.seen.abandoned);
}

// The agent closed its input: the write of the prompt fails with a broken
// pipe. The prompt is answered as never delivered, the connection closes as
// when the agent closes its output, and main runs on.
TEST(ConnectionFailure, AWriteTheAgentRefusesClosesTheConnectionAndTheRequestWasNotDelivered) {
  Ended ended = run_against("close_stdin", true);
  EXPECT_EQ(ended.failure, std::nullopt);
  EXPECT_FALSE(ended.seen.abandoned);
  EXPECT_TRUE(ended.seen.closed_seen);
  const std::string not_delivered = not_delivered_error().text();
  EXPECT_EQ(not_delivered, "Internal error: agent connection closed before the request reached it");
  EXPECT_EQ(ended.seen.answers,
            (std::vector<std::string>{"ok", "ok", not_delivered, "Internal error: agent connection closed"}));
}

TEST(ConnectionFailure, WhenTheAgentClosesItsOutputMainRunsOn) {
  Ended ended = run_against("exit_in_prompt", true);
  EXPECT_EQ(ended.failure, std::nullopt);
  EXPECT_FALSE(ended.seen.abandoned);
  EXPECT_TRUE(ended.seen.closed_seen);
  EXPECT_EQ(ended.seen.answers,
            (std::vector<std::string>{"ok", "ok", "Internal error: agent connection closed",
                                      "Internal error: agent connection closed"}));
}

// Notifications read in one go come as one list; a request after them is
// answered only after the list was handled.
TEST(Connection, NotificationsReadTogetherComeAsOneBatchInOrder) {
  constexpr int kChunks = 3000;
  async::Runtime runtime(async::RuntimeOptions{2, 2});
  std::vector<std::size_t> batches;
  std::string text;
  std::size_t seen_at_answer = 0;
  runtime.block_on([&]() -> async::Task<void> {
    auto agent = start_command(co_await asio::this_coro::executor,
                             "/usr/bin/python3 '" + std::string(QV_SOURCE_DIR) + "/bench/acp/replay_agent.py' " +
                                 std::to_string(kChunks));
    Connection& conn = agent->connection();
    conn.on_notifications("session/update", [&](std::vector<Json> batch) -> async::Task<void> {
      batches.push_back(batch.size());
      for (const Json& params : batch) text += params["update"]["content"]["text"].get<std::string>();
      co_return;
    });
    co_await conn.run([&]() -> async::Task<void> {
      co_await conn.request("initialize", initialize_request_json(kProtocolVersion));
      co_await conn.request("session/new", new_session_request_json("/tmp"));
      auto done = co_await conn.request("session/prompt", text_prompt_request_json("s", "go"));
      EXPECT_TRUE(done);
      seen_at_answer = text.size();
    }());
    co_await agent->stop();
  }());
  std::size_t total = 0;
  for (auto n : batches) total += n;
  EXPECT_EQ(total, static_cast<std::size_t>(kChunks));
  EXPECT_EQ(seen_at_answer, 4u * kChunks);
  // One write of the agent's: far fewer handler calls than notifications.
  EXPECT_LT(batches.size(), static_cast<std::size_t>(kChunks) / 10);
}

}  // namespace
}  // namespace qv::acp
