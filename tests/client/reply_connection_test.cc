// A command belongs to the connection it came from: the client handler
// stamps it with that connection (client id and admission), the session
// keeps the connection as its reply target, a chunk run is held for it, and
// what the driver answers after taking the command goes to that connection
// alone. Whatever happens between the command's arrival and the answer
// decides who, if anyone, receives it.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client/gate_fixture.h"
#include "outbound/chunk_coalescer.h"
#include "outbound/daemon_message.h"
#include "session/live_session.h"
#include "session/locked.h"
#include "session/session_manager.h"

namespace qv::client::testing {
namespace {

using outbound::ClientConnection;

class ReplyTakenAfter : public GateFixture {
 protected:
  // A live session "s" of the run, whose command channel the test reads as
  // its driver would.
  void add_live_session() {
    auto [tx, rx] = async::make_channel<session::SessionCommand>();
    commands = std::move(rx);
    session::LiveSession s;
    s.agent_id = "agent";
    s.cwd = home.path().string();
    s.command_sender = std::move(tx);
    s.persist = std::make_shared<std::atomic<bool>>(false);
    s.turn_state = session::make_locked<session::TurnState>();
    s.history_log = std::make_shared<bridge::HistoryLog>();
    s.agent_surface = session::make_locked<acp::AgentSurface>();
    s.reply_target = session::make_locked<bridge::ReplyTarget>();
    s.last_activity_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    s.agent_connection = session::make_locked<std::optional<session::InterruptHandle>>();
    s.turn_changes = session::make_locked<std::vector<tracking::FileChange>>();
    reply_target = s.reply_target;
    state.sessions->live_sessions->sessions.insert_or_assign("s", std::move(s));
  }

  ClientConnection target_now() {
    auto guard = reply_target->mutex.try_lock();
    return reply_target->value.connection;
  }

  async::Receiver<session::SessionCommand> commands;
  session::SharedLocked<bridge::ReplyTarget> reply_target;
};

// How the first phone on "c" signed in, and sends what it sends.
enum class Origin { Plain, Sealed };

TEST_F(ReplyTakenAfter, OnlyTheConnectionThatSentTheCommandReceivesWhatAnswersIt) {
  struct Row {
    const char* between;
    std::function<void()> steps;
    bool receives;
  };
  const Row rows[] = {
      {"nothing: the same connection", [] {}, true},
      {"its connection ended", [this] { rt.block_on(end_client_connection(context(), "c")); }, false},
      {"the relay connection dropped", [this] { rt.block_on(end_all_client_connections(context())); }, false},
      {"the id given to a connection that authenticates in the clear",
       [this] {
         rt.block_on(end_client_connection(context(), "c"));
         send("c", msg::Auth{paired.other.credential});
       },
       false},
      {"the id given to a connection that authenticates sealed",
       [this] {
         rt.block_on(end_client_connection(context(), "c"));
         sealed_login("c");
       },
       false},
      {"the id given to a connection that never authenticates",
       [this] {
         rt.block_on(end_client_connection(context(), "c"));
         send("c", msg::ListDir{"/"});
       },
       false},
  };
  for (const Origin origin : {Origin::Plain, Origin::Sealed}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(origin == Origin::Plain ? "plain" : "sealed") + " phone; between: " + row.between);
      rt.block_on(end_all_client_connections(context()));
      add_live_session();
      // A prompt: a command that makes its connection the session's reply target.
      const Json prompt{{"t", "prompt"}, {"session_id", "s"}, {"text", "hello"}};
      if (origin == Origin::Plain) {
        authorize_plain("c");
        send_json("c", prompt);
      } else {
        PhoneChannel phone = sealed_login("c");
        send_json("c", phone.seal(prompt));
      }
      ASSERT_EQ(sent(), std::vector<Json>{});
      // The command is queued with its connection, which is the session's
      // reply target now; a run of the agent's text begins for it.
      auto command = commands.try_recv();
      ASSERT_TRUE(command);
      const ClientConnection from = std::get<session::command::Prompt>(*command).from.connection;
      EXPECT_EQ(from.client_id, "c");
      EXPECT_EQ(from.admission, state.outbound->admission_of("c"));
      EXPECT_NE(from.admission, 0u);
      EXPECT_EQ(target_now(), from);
      outbound::ChunkCoalescer held;
      outbound::coalesce_piece(held, *state.outbound, target_now(), "s", "text", "held text",
                               outbound::MonoClock::now(), outbound::kDefaultChunkFlushMs);

      row.steps();
      sent();

      // The driver takes the command now: it answers the command's
      // connection, ends the turn to the reply target, and lets the run go.
      outbound::send_daemon_message(*state.outbound, from, Json{{"t", "user_message"}, {"session_id", "s"}});
      outbound::send_daemon_message(*state.outbound, target_now(), Json{{"t", "turn_done"}, {"session_id", "s"}});
      outbound::flush_pending_chunk(held, *state.outbound);
      const std::vector<Json> out = sent();
      if (row.receives) {
        ASSERT_EQ(out.size(), 3u);
        for (const Json& e : out) EXPECT_EQ(e["target_client_id"], "c") << e;
      } else {
        EXPECT_EQ(out, std::vector<Json>{});
      }
    }
  }
}

}  // namespace
}  // namespace qv::client::testing
