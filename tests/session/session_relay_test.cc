// `quillvane run` against the stand-in relay, with phones injected through
// it and the SDK test agent: an undo sent right before an end of the session
// (a delete, a cancel, a cancel that deletes, a start over its id through
// the relay's REST) is carried out before the end is, even with the undo in
// the line's runner's hand, its git held; a second phone's set_mode,
// set_config_option or set_live_preview during a turn moves the rest of
// that turn to the second phone; what one device's connections have waiting
// is bounded as one device's, and a prompt carried out at once is taken
// whatever its size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "relay/relay_daemon_fixture.h"
#include "relay/standin_relay.h"
#include "support/git_hold.h"

namespace qv::session {
namespace {

using relay::testing::DaemonProcess;
using relay::testing::Json;
using relay::testing::StandinOptions;
using relay::testing::StandinRelay;
using relay::testing::eventually;
using relay::testing::is_type;

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The relay link's idle bound for a test whose frames are large: a stand-in
// busy with them under load answers pings late, and the link would go.
constexpr const char* kPatientIdle = "600";

class SessionRelay : public relay::testing::RelayDaemonSessions {
 protected:
  // The daemon behind a relay that calls `on_daemon_text` with each of its
  // frames, before routing it.
  void start_daemon(std::map<std::string, std::string> extra_env,
                    std::function<void(std::string_view)> on_daemon_text = {}) {
    std::map<std::string, std::string> env = agent_env();
    env.merge(extra_env);
    StandinOptions options;
    options.on_daemon_text = std::move(on_daemon_text);
    relay_ = std::make_unique<StandinRelay>(options);
    daemon_ = start(*relay_, {}, env);
    ASSERT_TRUE(relay_->wait_open_daemons(1)) << daemon_->log();
    from("c-1", Json{{"t", "auth"}, {"credential", credential_}});
  }
  void from(const std::string& client, Json payload) {
    relay_->inject_envelope(Json{{"type", "client_message"}, {"client_id", client}, {"payload", std::move(payload)}});
  }
  // The payloads the daemon sent `client`, in order.
  std::vector<Json> received(const std::string& client) const {
    std::vector<Json> out;
    for (const Json& e : relay_->envelopes()) {
      if (is_type(e, "daemon_message") && e.value("target_client_id", "") == client) out.push_back(e["payload"]);
    }
    return out;
  }
  // How many messages of type `t` (of the session, when given) `client` got.
  std::size_t count(const std::string& client, const std::string& t, const std::string& session_id = "") const {
    std::size_t n = 0;
    for (const Json& p : received(client)) {
      if (p.value("t", "") == t && (session_id.empty() || p.value("session_id", "") == session_id)) ++n;
    }
    return n;
  }
  bool wait_count(const std::string& client, const std::string& t, std::size_t n, const std::string& session_id = "") {
    return eventually([&] { return count(client, t, session_id) >= n; }, std::chrono::seconds(90));
  }
  std::string start_session() {
    const std::size_t before = count("c-1", "session_started");
    from("c-1", Json{{"t", "start_session"}, {"agent_id", "test-agent"}, {"cwd", project.path().string()}});
    EXPECT_TRUE(wait_count("c-1", "session_started", before + 1)) << daemon_->log();
    std::size_t seen = 0;
    for (const Json& p : received("c-1")) {
      if (p.value("t", "") == "session_started" && ++seen == before + 1) return p.value("session_id", "");
    }
    return "";
  }
  // The types of the session's messages to `client` from its `from`th message on.
  std::vector<std::string> types_of(const std::string& client, const std::string& session_id, std::size_t from) const {
    std::vector<std::string> out;
    const std::vector<Json> got = received(client);
    for (std::size_t i = from; i < got.size(); ++i) {
      if (got[i].value("session_id", "") == session_id) out.push_back(got[i].value("t", ""));
    }
    return out;
  }

  // The messages of type `t` that `client` got.
  std::vector<Json> of_type(const std::string& client, const std::string& t) const {
    std::vector<Json> out;
    for (Json& p : received(client)) {
      if (p.value("t", "") == t) out.push_back(std::move(p));
    }
    return out;
  }

  const std::string credential_ = pair_device().first;
  const std::string second_credential_ = pair_device().first;
  std::unique_ptr<StandinRelay> relay_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// A turn rewrites the committed README.md and creates made.txt; the phone
// undoes it and, with the undo's git held in the line's runner's hand until
// the end is sent (or right behind the undo, the runner racing the end),
// ends the session: a delete, a cancel of each kind and a listing behind
// it, or a start over the id through the relay's REST. When the listing
// (or the start's answer) reaches the relay, the end has been handled: the
// files are as committed by then, and no error was sent.
TEST_F(SessionRelay, AnUndoSentBeforeAnEndIsCarriedOutFirst) {
  {
    std::ofstream(project.path() / "README.md") << "readme\n";
    const std::string git = "git -C '" + project.path().string() + "' ";
    ASSERT_EQ(std::system((git + "add README.md && " + git + "-c user.email=t@t -c user.name=t commit -q -m readme").c_str()), 0);
  }
  const std::filesystem::path readme = project.path() / "README.md";
  const std::filesystem::path made = project.path() / "made.txt";
  auto as_committed = [&] { return read_whole(readme) == "readme\n" && !std::filesystem::exists(made); };
  // Set by the relay's thread as the first listing after the end arrives.
  std::atomic<bool> armed = false;
  std::atomic<int> restored = -1;
  const test_support::GitHold git("restore");
  std::map<std::string, std::string> env;
  git.add_to(env);
  ASSERT_NO_FATAL_FAILURE(start_daemon(env, [&](std::string_view text) {
    if (!armed) return;
    Json e = Json::parse(text, nullptr, false);
    const bool listing = is_type(e, "daemon_message") && e.value("target_client_id", "") == "c-1" &&
                         e.contains("payload") && e["payload"].value("t", "") == "dir_listing";
    const bool started = is_type(e, "rest_response") && e.value("id", "").starts_with("start-");
    if (!listing && !started) return;
    int unset = -1;
    restored.compare_exchange_strong(unset, as_committed() ? 1 : 0);
  }));

  const std::vector<std::pair<std::string, Json>> ends = {
      {"delete", Json{{"t", "delete_session"}}},
      {"cancel", Json{{"t", "cancel"}}},
      {"forget", Json{{"t", "cancel"}, {"persist", false}}},
      {"start", Json{}},
  };
  for (const bool in_hand : {true, false}) {
    for (const auto& [name, end] : ends) {
      SCOPED_TRACE(name + (in_hand ? " with the undo in the runner's hand" : " right behind the undo"));
      std::ofstream(readme) << "readme\n";
      const std::string id = start_session();
      ASSERT_FALSE(id.empty());
      const std::size_t done = count("c-1", "turn_done", id);
      from("c-1", Json{{"t", "prompt"}, {"session_id", id}, {"text", "write-both README.md made.txt rejected"}});
      ASSERT_TRUE(wait_count("c-1", "turn_done", done + 1, id)) << daemon_->log();
      ASSERT_EQ(count("c-1", "diff", id), 2u);
      ASSERT_FALSE(as_committed());
      const std::size_t from_here = received("c-1").size();
      const std::size_t listings = count("c-1", "dir_listing");
      restored = -1;
      armed = true;
      if (in_hand) git.arm();
      from("c-1", Json{{"t", "reject_changes"}, {"session_id", id}});
      if (in_hand) {
        ASSERT_TRUE(git.wait_held()) << daemon_->log();
      }
      const std::string request = "start-" + name + (in_hand ? "-in-hand" : "");
      if (name == "start") {
        // A start over the id through the relay's REST, answered once the new session has entered.
        relay_->inject_envelope(Json{{"id", request}, {"type", "rest_request"},
                                     {"payload", {{"method", "post"}, {"path", "/sessions"}, {"credential", credential_},
                                                  {"body", {{"session_id", id}, {"agent_id", "test-agent"},
                                                            {"cwd", project.path().string()}}}}}});
      } else {
        Json ending = end;
        ending["session_id"] = id;
        from("c-1", ending);
        from("c-1", Json{{"t", "list_dir"}, {"path", "/"}});
      }
      // The relay's link hands the daemon one frame at a time, awaiting each:
      // nothing else on it is answered while the end waits for the undo, so
      // git goes on as soon as both are sent.
      if (in_hand) git.release();
      if (name == "start") {
        std::optional<Json> answer = relay_->wait_envelope(
            [&](const Json& e) { return is_type(e, "rest_response") && e.value("id", "") == request; },
            std::chrono::seconds(90));
        ASSERT_TRUE(answer) << daemon_->log();
        EXPECT_EQ((*answer)["payload"].dump().find(id) != std::string::npos, true) << answer->dump();
      } else {
        ASSERT_TRUE(wait_count("c-1", "dir_listing", listings + 1)) << daemon_->log();
      }
      armed = false;
      EXPECT_EQ(restored.load(), 1) << "the end was handled before the undo had put the files back";
      EXPECT_TRUE(as_committed());
      EXPECT_EQ(std::ranges::count(types_of("c-1", id, from_here), std::string("error")), 0) << daemon_->log();
    }
  }
  stop(*daemon_);
}

// The first phone's turn is held at the agent's gate; a second phone sends a
// command to the session and then a listing (answered once the command was
// taken); the gate opens: the turn's diff and its end go to the second
// phone, and none of it to the first.
TEST_F(SessionRelay, ASecondPhonesCommandTakesTheRestOfTheTurn) {
  const std::vector<std::pair<std::string, Json>> commands = {
      {"set_mode", Json{{"t", "set_mode"}, {"mode_id", "code"}}},
      {"set_config_option", Json{{"t", "set_config_option"}, {"config_id", "effort"}, {"value", "high"}}},
      {"set_live_preview", Json{{"t", "set_live_preview"}, {"enabled", false}, {"port", 3999}}},
  };
  ASSERT_NO_FATAL_FAILURE(start_daemon({}));
  from("c-2", Json{{"t", "auth"}, {"credential", second_credential_}});
  for (const auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    std::filesystem::remove(gate_file);
    const std::string id = start_session();
    ASSERT_FALSE(id.empty());
    from("c-1", Json{{"t", "prompt"}, {"session_id", id}, {"text", "gate moved-" + name + ".txt from the first phone"}});
    ASSERT_TRUE(wait_count("c-1", "plan", 1, id)) << daemon_->log();
    const std::size_t first_from = received("c-1").size();
    const std::size_t listings = count("c-2", "dir_listing");
    Json sent = command;
    sent["session_id"] = id;
    from("c-2", sent);
    from("c-2", Json{{"t", "list_dir"}, {"path", "/"}});
    ASSERT_TRUE(wait_count("c-2", "dir_listing", listings + 1)) << daemon_->log();
    std::ofstream(gate_file) << "open";
    ASSERT_TRUE(wait_count("c-2", "turn_done", 1, id)) << daemon_->log();
    std::vector<std::string> second;
    for (const std::string& t : types_of("c-2", id, 0)) {
      if (t == "diff" || t == "turn_done") second.push_back(t);
    }
    EXPECT_EQ(second, (std::vector<std::string>{"diff", "turn_done"}));
    // Everything the session sent has reached the relay by the sync's answer.
    sync_through(*relay_, credential_, "c-sync-" + name);
    std::vector<std::string> first;
    for (const std::string& t : types_of("c-1", id, first_from)) {
      if (t == "diff" || t == "turn_done") first.push_back(t);
    }
    EXPECT_EQ(first, std::vector<std::string>{});
  }
  stop(*daemon_);
}

// Four stored sessions of one phone; the agent holds session/load, so a
// prompt of 9.5 MiB that brings one back waits. The phone sends each on a
// connection of its own (an app that reconnects), which goes once it has
// sent it: its device's bound (32 MiB) takes three and refuses the fourth,
// whichever connection carries it; the three turns run once the agent
// loads.
TEST_F(SessionRelay, WhatOneDeviceHasWaitingIsBoundedWhicheverConnectionSendsIt) {
  const std::filesystem::path load_gate = gate_file.string() + ".load";
  ASSERT_NO_FATAL_FAILURE(start_daemon(
      {{"QV_CAPS", "load"}, {"QV_LOAD_GATE_FILE", load_gate.string()}, {"QUILLVANE_DM_RELAY_IDLE_SECS", kPatientIdle}}));
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    const std::string id = start_session();
    ASSERT_FALSE(id.empty());
    const std::size_t done = count("c-1", "turn_done", id);
    from("c-1", Json{{"t", "prompt"}, {"session_id", id}, {"text", "hello"}});
    ASSERT_TRUE(wait_count("c-1", "turn_done", done + 1, id)) << daemon_->log();
    from("c-1", Json{{"t", "cancel"}, {"session_id", id}});
    ids.push_back(id);
  }
  const std::string text(static_cast<std::size_t>(9.5 * (1 << 20)), 'x');
  for (int i = 0; i < 4; ++i) {
    const std::string client = "c-r" + std::to_string(i);
    from(client, Json{{"t", "auth"}, {"credential", credential_}});
    from(client, Json{{"t", "prompt"}, {"session_id", ids[i]}, {"text", text}});
    // Answered once the prompt before it on its connection was handled.
    from(client, Json{{"t", "list_dir"}, {"path", "/"}});
    ASSERT_TRUE(wait_count(client, "dir_listing", 1)) << daemon_->log();
    if (i < 3) relay_->inject_envelope(Json{{"type", "client_disconnect"}, {"client_id", client}});
  }
  EXPECT_EQ(count("c-r0", "error") + count("c-r1", "error") + count("c-r2", "error"), 0u) << daemon_->log();
  const std::vector<Json> refused = of_type("c-r3", "error");
  ASSERT_EQ(refused.size(), 1u) << daemon_->log();
  EXPECT_EQ(refused[0].value("message", ""), "Too much waiting for this device's sessions: max 33554432 bytes");
  EXPECT_EQ(refused[0].value("session_id", ""), ids[3]);
  // The three taken come back and run, their turns to the connection that
  // attached since (theirs have gone).
  for (int i = 0; i < 3; ++i) {
    from("c-1", Json{{"t", "attach_session"}, {"session_id", ids[i]}});
    ASSERT_TRUE(wait_count("c-1", "session_state", i + 1)) << daemon_->log();
  }
  std::ofstream(load_gate) << "go";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait_count("c-1", "turn_done", 2, ids[i])) << daemon_->log();
  stop(*daemon_);
}

// A text-only prompt of 33 MiB to an idle session is carried out at once:
// it waits for nothing, so it holds nothing of its device's 32 MiB for later.
TEST_F(SessionRelay, APromptCarriedOutAtOnceIsTakenWhateverItsSize) {
  ASSERT_NO_FATAL_FAILURE(start_daemon({{"QUILLVANE_DM_RELAY_IDLE_SECS", kPatientIdle}}));
  const std::string id = start_session();
  ASSERT_FALSE(id.empty());
  const std::string text(33u << 20, 'x');
  from("c-1", Json{{"t", "prompt"}, {"session_id", id}, {"text", text}});
  // Looked for in place: a copy of every frame at each look would copy the 33 MiB echo too.
  const auto to_c1 = [&](const Json& e, const char* t) {
    return is_type(e, "daemon_message") && e.value("target_client_id", "") == "c-1" && e["payload"].value("t", "") == t &&
           e["payload"].value("session_id", "") == id;
  };
  ASSERT_TRUE(relay_->wait_envelope([&](const Json& e) { return to_c1(e, "turn_done"); }, std::chrono::seconds(180)))
      << daemon_->log();
  EXPECT_EQ(count("c-1", "error"), 0u) << daemon_->log();
  std::optional<Json> echoed = relay_->wait_envelope([&](const Json& e) { return to_c1(e, "user_message"); },
                                                     std::chrono::seconds(0));
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["payload"].value("text", "").size(), text.size());
  stop(*daemon_);
}

}  // namespace
}  // namespace qv::session
