#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/oneshot.h"
#include "async/runtime.h"
#include "core/log_capture.h"
#include "session/manager_fixture.h"
#include "session/outbound.h"
#include "session/session_commands.h"
#include "session/start_session.h"

namespace qv::session {
namespace {

using json::Json;
using protocol::PromptAttachment;

PromptAttachment attachment(std::string data) { return PromptAttachment{std::nullopt, "file", "text/plain", std::nullopt, std::move(data)}; }

Json error(const std::string& session, const std::string& message) {
  return Json{{"t", "error"}, {"session_id", session}, {"message", message}};
}

class PromptGate : public testing::ManagerFixture {
 protected:
  void prompt(const std::string& session, std::vector<std::string> images = {},
              std::vector<PromptAttachment> attachments = {}) {
    run(prompt_session(*manager, {"c1"}, session, "hello", std::move(images), std::move(attachments)));
  }
  std::vector<Json> payloads() {
    std::vector<Json> out;
    for (auto& m : sent()) out.push_back(m.payload);
    return out;
  }
};

TEST_F(PromptGate, ContentLimits) {
  const std::string unknown = "Session not found or no longer running";
  // 13981012 characters estimate 10485759 bytes.
  const std::string big(13981012, 'A');
  struct Row {
    std::vector<std::string> images;
    std::vector<PromptAttachment> attachments;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{"a", "b", "c"}, {attachment("x"), attachment("y"), attachment("z")}, "Too many attachments: got 6, max 5"},
      {{"a", "b"}, {attachment("x"), attachment("y"), attachment("z")}, unknown},
      {{}, {attachment("a"), attachment("b"), attachment("c"), attachment("d"), attachment("e"), attachment("f")},
       "Too many attachments: got 6, max 5"},
      {{"AA=="}, {attachment(big)}, unknown},
      {{"AAA="}, {attachment(big)}, "Attachments too large: 10485761 bytes decoded, max 10 MiB"},
      {{"data:image/png;base64,AAAA"}, {attachment(big)}, "Attachments too large: 10485777 bytes decoded, max 10 MiB"},
  };
  for (const Row& r : rows) {
    prompt("nowhere", r.images, r.attachments);
    EXPECT_EQ(payloads(), std::vector<Json>{error("nowhere", r.message)}) << r.message;
  }
}

TEST_F(PromptGate, StoredStatuses) {
  const std::string cwd = home.path().string();
  store("ended", Json{{"agent_id", "ghost"}, {"cwd", cwd}, {"status", "ended"}}, {});
  store("failed", Json{{"agent_id", "ghost"}, {"cwd", cwd}, {"status", "failed"}}, {});
  store("Ended", Json{{"agent_id", "ghost"}, {"cwd", cwd}, {"status", "Ended"}}, {});
  store("nostatus", Json{{"agent_id", 7}, {"cwd", cwd}}, {});
  struct Row {
    std::string id;
    Json reply;
  };
  for (const Row& r : {
           Row{"ended", error("ended", "session is ended and cannot receive prompts")},
           Row{"failed", error("failed", "session is failed and cannot receive prompts")},
           Row{"Ended", Json{{"t", "session_resurrect_failed"},
                             {"session_id", "Ended"},
                             {"message", "agent ghost is no longer available"}}},
           Row{"nostatus", Json{{"t", "session_resurrect_failed"},
                                {"session_id", "nostatus"},
                                {"message", "agent  is no longer available"}}},
       }) {
    prompt(r.id);
    settle();
    // Only this message: no "session_resurrecting" before it, nothing after.
    EXPECT_EQ(payloads(), std::vector<Json>{r.reply}) << r.id;
    EXPECT_FALSE(is_live(r.id));
  }
  EXPECT_EQ(manager->records->get_session_record("Ended")->session["status"], "Ended");
}

TEST_F(PromptGate, StoredFolderGoneGivesOneResurrectFailure) {
  const std::string gone = (home.path() / "gone").string();
  store("s1", Json{{"agent_id", "ghost"}, {"cwd", gone}, {"status", "suspended"}}, {});
  prompt("s1");
  settle();
  const std::string text = "invalid_cwd: cwd " + gone + " is not accessible: No such file or directory";
  ASSERT_EQ(resolve_session_cwd(gone).error(), text);
  const std::vector<Json> expected = {Json{{"t", "session_resurrect_failed"}, {"session_id", "s1"}, {"message", text}}};
  EXPECT_EQ(payloads(), expected);
  EXPECT_FALSE(is_live("s1"));
}

TEST_F(PromptGate, UnknownSession) {
  prompt("nowhere");
  EXPECT_EQ(payloads(), std::vector<Json>{error("nowhere", "Session not found or no longer running")});
}

TEST_F(PromptGate, WaitingSessionRefusesAndKeepsItsStart) {
  auto live = add_live("s1", "/w");
  live.turn_state->value.waiting = true;
  live.turn_state->value.waiting_started_at = 123;
  prompt("s1");
  EXPECT_EQ(payloads(), std::vector<Json>{error("s1", "Session is already waiting for an agent response")});
  EXPECT_TRUE(live.turn_state->value.waiting);
  EXPECT_EQ(live.turn_state->value.waiting_started_at, 123);
  EXPECT_EQ(live.commands.try_recv().error(), async::TryRecvError::empty);
  EXPECT_EQ(live.reply_target->value.connection.client_id, "origin");
}

TEST_F(PromptGate, RunningSessionGetsThePromptQueued) {
  auto live = add_live("s1", "/w");
  prompt("s1", {"AAAA"}, {attachment("aGk=")});
  EXPECT_TRUE(payloads().empty());
  EXPECT_TRUE(live.turn_state->value.waiting);
  EXPECT_TRUE(live.turn_state->value.waiting_started_at.has_value());
  EXPECT_EQ(live.reply_target->value.connection.client_id, "c1");
  auto command = live.commands.try_recv();
  ASSERT_TRUE(command);
  auto* queued = std::get_if<command::Prompt>(&*command);
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->from.connection.client_id, "c1");
  EXPECT_EQ(queued->text, "hello");
  EXPECT_EQ(queued->images, std::vector<std::string>{"AAAA"});
  ASSERT_EQ(queued->attachments.size(), 1u);
  EXPECT_EQ(queued->attachments[0].data, "aGk=");

  // The second prompt meets the waiting gate.
  prompt("s1");
  EXPECT_EQ(payloads(), std::vector<Json>{error("s1", "Session is already waiting for an agent response")});
}

TEST_F(PromptGate, ClosedDriverRollsTheWaitBack) {
  auto live = add_live("s1", "/w");
  live.commands = async::Receiver<SessionCommand>();  // the driver is gone
  prompt("s1");
  EXPECT_EQ(payloads(), std::vector<Json>{error("s1", "session is no longer running")});
  EXPECT_FALSE(live.turn_state->value.waiting);
  EXPECT_FALSE(live.turn_state->value.waiting_started_at.has_value());
}

// A launch that is suspended is still the session's until its task has
// ended: the prompt waits for it to go, in the session's line (the call
// returns at once), then finds the session not running and brings it back
// from its record, if it can.
TEST_F(PromptGate, SuspendedLiveSessionIsWaitedForThenTreatedAsNotRunning) {
  auto suspended = add_live("s1", "/w");
  suspended.turn_state->value.idle_suspended = true;
  core::log::LogCapture log("debug");
  prompt("s1");
  EXPECT_TRUE(log.contains("prompt waits for the session's launch"));
  EXPECT_TRUE(payloads().empty());
  // Its task ends it.
  run([](SessionManager& m) -> async::Task<void> {
    auto guard = co_await m.live_sessions->mutex.lock();
    m.live_sessions->sessions.erase("s1");
  }(*manager));
  release("s1", suspended);
  std::vector<Json> answers;
  for (auto& m : sent_at_least(1)) answers.push_back(m.payload);
  EXPECT_EQ(answers, std::vector<Json>{error("s1", "Session not found or no longer running")});

  store("s1", Json{{"agent_id", "ghost"}, {"cwd", home.path().string()}, {"status", "ended"}}, {});
  prompt("s1");
  EXPECT_EQ(payloads(), std::vector<Json>{error("s1", "session is ended and cannot receive prompts")});
  EXPECT_FALSE(suspended.turn_state->value.waiting);
}

TEST_F(PromptGate, ResurrectionAnnouncesItselfFirst) {
  // A command that cannot be spawned: what its driver reports afterwards varies.
  manager->fallback_command = "/nonexistent/quillvane-test-agent";
  store("s1", Json{{"agent_id", "ghost"}, {"cwd", home.path().string()}, {"status", "suspended"}}, {});
  prompt("s1");
  settle();
  auto replies = payloads();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies[0], (Json{{"t", "session_resurrecting"}, {"session_id", "s1"}}));
}

TEST_F(PromptGate, ResurrectFailedMessageForms) {
  send_resurrect_failed(true, "s1", *sink, {"c1"}, "initialize failed: boom");
  auto resurrecting = one();
  EXPECT_EQ(resurrecting.payload,
            (Json{{"t", "session_resurrect_failed"}, {"session_id", "s1"}, {"message", "initialize failed: boom"}}));
  EXPECT_FALSE(resurrecting.envelope.contains("notify"));
  send_resurrect_failed(false, "s1", *sink, {"c1"}, "new session failed: boom");
  auto plain = one();
  EXPECT_EQ(plain.payload, error("s1", "new session failed: boom"));
  EXPECT_EQ(plain.envelope["notify"]["kind"], "error");
  EXPECT_EQ(plain.envelope["target_client_id"], "c1");
}

}  // namespace
}  // namespace qv::session
