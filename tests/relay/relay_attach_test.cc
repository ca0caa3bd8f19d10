// `quillvane run` against the stand-in relay, with sessions at work: a phone
// that attaches to a session gets the session's history up to its attach
// and every event after it, each exactly once, whatever the session was
// doing; and what a session waits for holds up no other message the link
// carries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "relay/relay_daemon_fixture.h"
#include "relay/standin_relay.h"
#include "support/git_hold.h"
#include "support/temp_dir.h"

namespace qv::relay {
namespace {

using namespace testing;

using test_support::GitHold;

// The payloads of the daemon's messages to `client`, in the order the relay got them.
std::vector<Json> received(const StandinRelay& relay, const std::string& client) {
  std::vector<Json> out;
  for (const Json& e : relay.envelopes()) {
    if (is_type(e, "daemon_message") && e.value("target_client_id", "") == client) out.push_back(e["payload"]);
  }
  return out;
}

// Where a client got the events that `count` counts in one message (an event
// itself, or the history of a "session_state"): before its "session_state",
// in that state's history, or after it.
struct Seen {
  int before = 0;
  int in_history = 0;
  int after = 0;
  bool attached = false;
};
Seen seen_around_attach(const std::vector<Json>& got, const std::function<int(const Json&)>& count) {
  Seen seen;
  for (const Json& payload : got) {
    if (!seen.attached && payload.value("t", "") == "session_state") {
      seen.attached = true;
      for (const Json& event : payload["history"]) seen.in_history += count(event);
      continue;
    }
    (seen.attached ? seen.after : seen.before) += count(payload);
  }
  return seen;
}

std::string dump_all(const std::vector<Json>& payloads) {
  std::string out;
  for (const Json& p : payloads) out += p.dump() + "\n";
  return out;
}

int count_tag(const Json& event, const std::string& t) { return event.value("t", "") == t ? 1 : 0; }

// Occurrences of `text` in a "chunk" event's data.
int count_text(const Json& event, const std::string& text) {
  if (event.value("t", "") != "chunk") return 0;
  const std::string data = event.value("data", "");
  int n = 0;
  for (std::size_t at = data.find(text); at != std::string::npos; at = data.find(text, at + text.size())) ++n;
  return n;
}

class RelayAttach : public RelayDaemonSessions {
 protected:
  void from(const std::string& client, Json payload) {
    relay_->inject_envelope(Json{{"type", "client_message"}, {"client_id", client}, {"payload", std::move(payload)}});
  }
  // The payload of the `nth` message of type `t` to `client`.
  std::optional<Json> wait_message(const std::string& client, const std::string& t, std::size_t nth = 1) {
    std::optional<Json> found;
    eventually(
        [&] {
          std::size_t seen = 0;
          for (Json& payload : received(*relay_, client)) {
            if (payload.value("t", "") == t && ++seen == nth) {
              found = std::move(payload);
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(90));
    return found;
  }
  // The daemon with the agent of these tests, and a session started by "c-1".
  std::string start_session(const std::map<std::string, std::string>& extra_env = {}) {
    std::map<std::string, std::string> env = agent_env();
    env.insert(extra_env.begin(), extra_env.end());
    relay_ = std::make_unique<StandinRelay>();
    daemon_ = start(*relay_, {}, env);
    EXPECT_TRUE(relay_->wait_open_daemons(1)) << daemon_->log();
    from("c-1", Json{{"t", "auth"}, {"credential", credential_}});
    from("c-1", Json{{"t", "start_session"}, {"agent_id", "test-agent"}, {"cwd", project.path().string()}});
    auto started = wait_message("c-1", "session_started");
    EXPECT_TRUE(started) << daemon_->log();
    return started ? started->value("session_id", "") : "";
  }
  // A session whose turn the agent holds at its gate, cancelled (with a
  // long grace), and the phone's next prompt, which waits in the session's
  // line for the cancelled launch to go: the session's id.
  std::string prompt_waiting_out_grace(const std::string& waiting) {
    std::filesystem::remove(gate_file);
    const std::string session_id = start_session({{"QUILLVANE_DM_ACP_GRACEFUL_MS", "600000"}});
    from("c-1", Json{{"t", "prompt"}, {"session_id", session_id}, {"text", "gate cancelled.txt from the cancelled turn"}});
    EXPECT_TRUE(wait_message("c-1", "plan")) << daemon_->log();
    from("c-1", Json{{"t", "cancel"}, {"session_id", session_id}});
    from("c-1", Json{{"t", "prompt"}, {"session_id", session_id}, {"text", waiting}});
    return session_id;
  }
  // The attach of `client`: the phone's first connection again, a new
  // connection of the same device once the first one has gone, or a second
  // phone while the first stays.
  void attach(const std::string& client, const std::string& session_id) {
    if (client == "c-2-after-leaving") {
      relay_->inject_envelope(Json{{"type", "client_disconnect"}, {"client_id", "c-1"}});
      ASSERT_TRUE(daemon_->wait_for_line("DEBUG quillvane::relay: client disconnected client_id=c-1"))
          << daemon_->log();
    }
    if (client != "c-1") from(client, Json{{"t", "auth"}, {"credential", credential_}});
    from(client, Json{{"t", "attach_session"}, {"session_id", session_id}});
    ASSERT_TRUE(wait_message(client, "session_state")) << daemon_->log();
  }
  // Asks for the newest page of the live history from another client until
  // one of its events satisfies `holds`. A reply is queued after every
  // message sent before the copy it was made from.
  bool wait_history(const std::string& session_id, const std::function<bool(const Json&)>& holds) {
    if (probes_ == 0) from("c-probe", Json{{"t", "auth"}, {"credential", credential_}});
    for (int look = 0; look < 500; ++look) {
      from("c-probe", Json{{"t", "load_session_history"}, {"session_id", session_id}, {"before", 1000000}});
      auto page = wait_message("c-probe", "session_history", ++probes_);
      if (!page) return false;
      for (const Json& event : (*page)["history"]) {
        if (holds(event)) return true;
      }
    }
    return false;
  }
  // The turn has ended, and whatever the session sent until then has reached the relay.
  void wait_turn_done(const std::string& session_id) {
    ASSERT_TRUE(wait_history(session_id, [](const Json& e) { return count_tag(e, "turn_done") == 1; }))
        << daemon_->log();
    sync_through(*relay_, credential_, "c-sync");
  }
  void stop_daemon() {
    stop(*daemon_);
    daemon_.reset();
    relay_.reset();
    probes_ = 0;
  }

  const std::string credential_ = pair_device().first;
  std::unique_ptr<StandinRelay> relay_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::size_t probes_ = 0;  // pages asked for by "c-probe"
};

// The agent has ended its turn and the daemon collects what the turn changed
// in the git project (held there) when a phone attaches: the turn's diff and
// "turn_done" reach it once, after its history, which did not hold them yet.
TEST_F(RelayAttach, AnAttachWhileTheTurnsChangesAreCollectedGetsTheTurnsEndOnce) {
  const GitHold git;
  std::map<std::string, std::string> env;
  git.add_to(env);
  for (const std::string attacher : {"c-2-after-leaving", "c-2", "c-1"}) {
    SCOPED_TRACE(attacher);
    std::filesystem::remove(gate_file);
    const std::string file = "note-" + attacher + ".txt";
    const std::string session_id = start_session(env);
    from("c-1", Json{{"t", "prompt"}, {"session_id", session_id}, {"text", "gate " + file + " hello"}});
    // The agent waits at its gate: the turn's baseline was taken before the prompt went.
    ASSERT_TRUE(wait_message("c-1", "plan")) << daemon_->log();
    git.arm();
    std::ofstream(gate_file) << "open";
    ASSERT_TRUE(git.wait_held()) << daemon_->log();

    ASSERT_NO_FATAL_FAILURE(attach(attacher, session_id));
    git.release();
    ASSERT_NO_FATAL_FAILURE(wait_turn_done(session_id));

    const std::vector<Json> got = received(*relay_, attacher);
    const Seen done = seen_around_attach(got, [](const Json& e) { return count_tag(e, "turn_done"); });
    const Seen diff = seen_around_attach(got, [&](const Json& e) {
      return count_tag(e, "diff") == 1 && e.value("path", "").ends_with("/" + file) ? 1 : 0;
    });
    for (const Seen& seen : {done, diff}) {
      EXPECT_TRUE(seen.attached);
      EXPECT_EQ(seen.in_history + seen.after, 1) << dump_all(got) << daemon_->log();
    }
    // Held until the attach: both come after the history.
    EXPECT_EQ(done.after, 1);
    EXPECT_EQ(diff.after, 1);
    stop_daemon();
  }
}

// A phone attaches while a piece of the agent's text is recorded but not yet
// sent (its run waits for the next piece): from the connection the run is
// held for, from the device's new connection, or from a second phone. The
// piece reaches the attaching connection once, and so does the text after it.
TEST_F(RelayAttach, AnAttachWhileAPieceWaitsToBeSentGetsThePieceOnce) {
  for (const std::string attacher : {"c-1", "c-2-after-leaving", "c-2"}) {
    SCOPED_TRACE(attacher);
    std::filesystem::remove(gate_file);
    std::filesystem::remove(gate_file.string() + ".waiting");
    const std::string session_id = start_session();
    from("c-1", Json{{"t", "prompt"}, {"session_id", session_id}, {"text", "think piece-one"}});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(gate_file.string() + ".waiting"); }))
        << daemon_->log();
    ASSERT_TRUE(wait_history(session_id, [](const Json& e) { return count_text(e, "piece-one") > 0; }))
        << daemon_->log();

    ASSERT_NO_FATAL_FAILURE(attach(attacher, session_id));
    std::ofstream(gate_file) << "open";
    ASSERT_NO_FATAL_FAILURE(wait_turn_done(session_id));

    const std::vector<Json> got = received(*relay_, attacher);
    for (const std::string text : {"piece-one", "after"}) {
      SCOPED_TRACE(text);
      const Seen seen = seen_around_attach(got, [&](const Json& e) { return count_text(e, text); });
      EXPECT_TRUE(seen.attached);
      EXPECT_EQ(seen.before, 0);
      EXPECT_EQ(seen.in_history + seen.after, 1) << dump_all(got) << daemon_->log();
    }
    stop_daemon();
  }
}

// Types of the session's messages, without chunks and the agent's surface
// (their cut and presence are the agent's).
std::vector<std::string> session_types(const std::vector<Json>& got, const std::string& session_id) {
  std::vector<std::string> out;
  for (const Json& payload : got) {
    const std::string t = payload.value("t", "");
    if (payload.value("session_id", "") != session_id || t == "chunk" || t == "session_config_update") continue;
    out.push_back(t);
  }
  return out;
}

// The agent ignores the cancel until its gate opens, and its grace is long:
// the phone's next prompt waits for the cancelled launch, in the session's
// line. Meanwhile the link reads on: the phone's own connection, another
// connection of the device, a second phone and the relay's REST requests
// are answered while the agent still runs. Once it ends its turn, the
// session's messages go on in the order they came.
TEST_F(RelayAttach, NothingWaitsWithAPromptWaitingOutACancelledAgentsGrace) {
  const std::string second_phone = pair_device().first;
  const std::string session_id = prompt_waiting_out_grace("write next.txt from the next turn");
  from("c-1", Json{{"t", "set_mode"}, {"session_id", session_id}, {"mode_id", "ask"}});
  ASSERT_TRUE(daemon_->wait_for_line("prompt waits for the session's launch to come or go")) << daemon_->log();

  from("c-1", Json{{"t", "list_dir"}, {"path", "/"}});
  EXPECT_TRUE(wait_message("c-1", "dir_listing")) << daemon_->log();
  for (const auto& [client, credential] : {std::pair{"c-1b", credential_}, std::pair{"c-2", second_phone}}) {
    from(client, Json{{"t", "auth"}, {"credential", credential}});
    from(client, Json{{"t", "list_dir"}, {"path", "/"}});
    EXPECT_TRUE(wait_message(client, "dir_listing")) << client << daemon_->log();
  }
  relay_->inject_envelope(Json{{"id", "r-1"}, {"type", "rest_request"},
                               {"payload", {{"method", "get"}, {"path", "/sessions"}, {"credential", credential_}}}});
  EXPECT_TRUE(relay_->wait_envelope([](const Json& e) { return is_type(e, "rest_response") && e.value("id", "") == "r-1"; }))
      << daemon_->log();
  EXPECT_FALSE(process_gone(pid_file)) << "the cancelled agent went before its grace";

  std::ofstream(gate_file) << "open";
  ASSERT_TRUE(wait_message("c-1", "session_mode_update")) << daemon_->log();
  EXPECT_EQ(session_types(received(*relay_, "c-1"), session_id),
            (std::vector<std::string>{"session_started", "user_message", "plan", "diff", "turn_done",
                                      "session_resurrecting", "session_resurrected", "user_message", "diff",
                                      "turn_done", "session_mode_update"}))
      << dump_all(received(*relay_, "c-1"));
  stop_daemon();
}

// The agent ignores the cancel until its gate opens, and its grace is long;
// the phone's next prompt waits for the cancelled launch. A second phone
// attaches meanwhile and is answered at once, while the agent still runs;
// then the phone cancels again: the waiting prompt is answered, and no
// agent ever runs it, also once the cancelled agent has gone.
TEST_F(RelayAttach, ACancelEndsTheWaitingPromptAndAnAttachIsAnsweredMeanwhile) {
  const std::string second_phone = pair_device().first;
  const std::string session_id = prompt_waiting_out_grace("write next.txt from the waiting prompt");
  ASSERT_TRUE(daemon_->wait_for_line("prompt waits for the session's launch to come or go")) << daemon_->log();

  from("c-2", Json{{"t", "auth"}, {"credential", second_phone}});
  from("c-2", Json{{"t", "attach_session"}, {"session_id", session_id}});
  EXPECT_TRUE(wait_message("c-2", "session_state")) << daemon_->log();
  EXPECT_FALSE(process_gone(pid_file)) << "the cancelled agent went before its grace";

  from("c-1", Json{{"t", "cancel"}, {"session_id", session_id}});
  const auto answer = wait_message("c-1", "error");
  ASSERT_TRUE(answer) << daemon_->log();
  EXPECT_EQ(*answer, (Json{{"t", "error"}, {"session_id", session_id}, {"message", "session is no longer running"}}));
  // The cancelled turn ends, with what it wrote.
  std::ofstream(gate_file) << "open";
  ASSERT_TRUE(wait_message("c-1", "turn_done")) << daemon_->log();
  ASSERT_TRUE(eventually([&] { return process_gone(pid_file); })) << daemon_->log();
  sync_through(*relay_, credential_, "c-sync");
  EXPECT_EQ(session_types(received(*relay_, "c-1"), session_id),
            (std::vector<std::string>{"session_started", "user_message", "plan", "error", "diff", "turn_done"}))
      << dump_all(received(*relay_, "c-1"));
  EXPECT_EQ(session_types(received(*relay_, "c-2"), session_id), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(project.path() / "next.txt"));
  stop_daemon();
}

// A stored session of 20,000 streamed pieces; a phone's prompt brings it
// back and the probe of its folder is held (a slow git): every other phone,
// and the prompter's own connection, are answered meanwhile, and the
// session comes back once the probe ends.
TEST_F(RelayAttach, PhonesAreAnsweredWhileALongSessionComesBackAndItsFolderIsProbed) {
  const GitHold git("rev-parse");
  std::map<std::string, std::string> env;
  git.add_to(env);
  const std::string second_phone = pair_device().first;
  const std::string session_id = start_session(env);
  from("c-1", Json{{"t", "prompt"}, {"session_id", session_id}, {"text", "bulk 20000 8 bulk.txt"}});
  ASSERT_TRUE(wait_message("c-1", "turn_done")) << daemon_->log();
  from("c-1", Json{{"t", "cancel"}, {"session_id", session_id}});
  ASSERT_TRUE(eventually([&] { return process_gone(pid_file); })) << daemon_->log();

  git.arm();
  from("c-1", Json{{"t", "prompt"}, {"session_id", session_id}, {"text", "write back.txt from the revived session"}});
  ASSERT_TRUE(git.wait_held()) << daemon_->log();
  from("c-1", Json{{"t", "list_dir"}, {"path", "/"}});
  EXPECT_TRUE(wait_message("c-1", "dir_listing")) << daemon_->log();
  from("c-2", Json{{"t", "auth"}, {"credential", second_phone}});
  from("c-2", Json{{"t", "list_dir"}, {"path", "/"}});
  EXPECT_TRUE(wait_message("c-2", "dir_listing")) << daemon_->log();
  EXPECT_EQ(received(*relay_, "c-1").back().value("t", ""), "dir_listing") << "the session came back before the probe ended";

  git.release();
  ASSERT_TRUE(wait_message("c-1", "turn_done", 2)) << daemon_->log();
  EXPECT_TRUE(std::filesystem::exists(project.path() / "back.txt"));
  stop_daemon();
}

// A phone starts a session and the probe of its folder is held (a slow
// git): another phone is answered meanwhile, and the session starts once
// the probe ends.
TEST_F(RelayAttach, PhonesAreAnsweredWhileANewSessionsFolderIsProbed) {
  const GitHold git("rev-parse");
  std::map<std::string, std::string> env = agent_env();
  git.add_to(env);
  const std::string second_phone = pair_device().first;
  relay_ = std::make_unique<StandinRelay>();
  daemon_ = start(*relay_, {}, env);
  ASSERT_TRUE(relay_->wait_open_daemons(1)) << daemon_->log();
  from("c-1", Json{{"t", "auth"}, {"credential", credential_}});
  git.arm();
  from("c-1", Json{{"t", "start_session"}, {"agent_id", "test-agent"}, {"cwd", project.path().string()}});
  ASSERT_TRUE(git.wait_held()) << daemon_->log();
  from("c-2", Json{{"t", "auth"}, {"credential", second_phone}});
  from("c-2", Json{{"t", "list_dir"}, {"path", "/"}});
  EXPECT_TRUE(wait_message("c-2", "dir_listing")) << daemon_->log();
  git.release();
  EXPECT_TRUE(wait_message("c-1", "session_started")) << daemon_->log();
  stop_daemon();
}

}  // namespace
}  // namespace qv::relay
