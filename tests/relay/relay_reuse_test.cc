// A phone leaves its relay connection while its session still works for it,
// and the relay gives the ended connection's id to another phone: whatever
// the session says afterwards (the turn it asked for, a run of text held for
// it, what was queued for it before it left) reaches that other phone in no
// form, whether it authenticates (in the clear) or never does, and whether
// the first phone was end-to-end encrypted or not.
#include <fstream>
#include <future>
#include <sstream>

#include "core/base64.h"
#include "e2ee/e2ee_identity.h"
#include "relay/relay_daemon_fixture.h"
#include "support/node_script.h"

namespace qv::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void touch(const std::filesystem::path& file) { std::ofstream(file) << ""; }

using PhoneRun = std::future<std::expected<proc::CaptureResult, proc::Error>>;

// The test phone of relay_reuse_phone.mjs in `role`, its files in `dir`.
PhoneRun run_phone(const StandinRelay& relay, const char* role, const std::filesystem::path& dir, const Json& options) {
  std::filesystem::create_directories(dir);
  return std::async(std::launch::async, [url = relay.phone_url("qv-e2e"), role, dir, options = options.dump()] {
    return test_support::run_node_script("tests/phone/relay_reuse_phone.mjs", {role, url, dir.string(), options}, {},
                                         std::chrono::seconds(180));
  });
}

// What a phone run received ("got" lines), once it has ended cleanly.
std::vector<Json> received(PhoneRun& run) {
  auto ran = run.get();
  EXPECT_TRUE(ran);
  if (!ran) return {};
  EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
  std::vector<Json> got;
  std::istringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) {
    const Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("got")) got.push_back(parsed["got"]);
  }
  return got;
}

// The next phone's messages, but for the answer to its own closing request.
std::vector<std::string> all_but_the_listing(const std::vector<Json>& got) {
  std::vector<std::string> out;
  for (const Json& m : got) {
    if (!(m.is_object() && m.value("t", "") == "dir_listing")) out.push_back(m.dump());
  }
  return out;
}

class RelayReuse : public RelayDaemonSessions {
 protected:
  RelayReuse() {
    auto minted = e2ee::mint_e2ee_identity(data_dir() / "e2ee_identity.json");
    EXPECT_TRUE(minted);
    identity_public = core::base64url_encode(minted->public_key);
  }

  // How the first phone signs in: a plain device's credential, or an
  // enrolled device's keys and credential.
  Json holder_auth(bool sealed) {
    if (!sealed) return Json{{"credential", holder_plain.first}};
    return Json{{"credential", holder_enrolled.credential},
                {"device_id", holder_enrolled.device_id},
                {"device_secret", core::base64url_encode(holder_enrolled.key.secret.view())},
                {"daemon_public", identity_public}};
  }

  const std::string& holder_device(bool sealed) const {
    return sealed ? holder_enrolled.device_id : holder_plain.second;
  }

  // The id the relay gave the device's latest connection.
  std::optional<std::string> latest_client_of(const StandinRelay& relay, const std::string& device_id) {
    std::optional<std::string> id;
    for (const Json& e : relay.envelopes()) {
      if (is_type(e, "client_authed") && e["payload"].value("device_id", "") == device_id) {
        id = e["payload"]["client_id"].get<std::string>();
      }
    }
    return id;
  }

  bool authed_as(const StandinRelay& relay, const std::string& client, const std::string& device_id) {
    return relay.wait_envelope(
                    [&](const Json& e) {
                      return is_type(e, "client_authed") && e["payload"].value("client_id", "") == client &&
                             e["payload"].value("device_id", "") == device_id;
                    },
                    60s)
        .has_value();
  }

  // The relay gives the ended connection's id to the next phone, which
  // authenticates in the clear as another paired device.
  PhoneRun next_phone_takes(StandinRelay& relay, const std::string& client, const std::filesystem::path& dir) {
    relay.give_next_phone_id(client);
    PhoneRun next = run_phone(relay, "next", dir, Json{{"auth", {{"credential", next_phone.first}}}});
    EXPECT_TRUE(authed_as(relay, client, next_phone.second));
    return next;
  }

  // What the next phone received (but the answer to its own request), once
  // everything the daemon queued before has reached the relay.
  std::vector<std::string> what_it_received(StandinRelay& relay, PhoneRun& next, const std::filesystem::path& dir) {
    sync_through(relay, next_phone.first, "c-sync");
    touch(dir / "stop");
    return all_but_the_listing(received(next));
  }

  bool turn_done_stored(const std::string& session_id) {
    return eventually([&] {
      return file_text(data_dir() / "sessions" / ("log-" + session_id + ".jsonl")).find("turn_done") != std::string::npos;
    });
  }

  std::string identity_public;
  std::pair<std::string, std::string> holder_plain = pair_device();  // credential, device id
  EnrolledDevice holder_enrolled = enroll_device();
  std::pair<std::string, std::string> next_phone = pair_device();  // credential, device id
  test_support::TempDir phones;
};

// Fault of the reused id's turn: a phone prompts a session that must be
// brought back, and leaves while the agent restores it; the relay gives its
// id to another paired phone, which authenticates. The whole turn (the
// prompt's text, the agent's text, the diff with the file's text, its end)
// was for the phone that left.
TEST_F(RelayReuse, APromptTakenAfterItsPhoneLeftAnswersNoOneElse) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "the first phone end-to-end encrypted" : "the first phone in the clear");
    const std::filesystem::path files = phones.path() / (sealed ? "sealed" : "plain");
    const std::filesystem::path load_gate = files / "load.gate";
    std::filesystem::remove(pid_file);
    auto env = agent_env();
    env.emplace("QV_CAPS", "load");
    env.emplace("QV_LOAD_GATE_FILE", load_gate.string());
    StandinRelay relay;
    auto daemon = start(relay, {}, env);
    ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();

    // The session, started and left idle; its agent exits, so the next
    // prompt brings it back from its record.
    std::filesystem::create_directories(files / "first");
    touch(files / "first" / "leave");
    PhoneRun first = run_phone(relay, "holder", files / "first", Json{{"auth", holder_auth(sealed)}, {"start", project.path().string()}});
    received(first);
    const std::string session_id = file_text(files / "first" / "session");
    ASSERT_FALSE(session_id.empty()) << daemon->log();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); })) << daemon->log();
    std::string pid;
    std::ifstream(pid_file) >> pid;
    ::kill(std::stoi(pid), SIGKILL);
    ASSERT_TRUE(daemon->wait_for_line("agent exited")) << daemon->log();

    PhoneRun holder = run_phone(relay, "holder", files / "holder",
                                Json{{"auth", holder_auth(sealed)},
                                     {"prompt", {{"session_id", session_id}, {"text", "write note.txt from-the-first-phone"}}},
                                     {"leave_on", "session_resurrecting"}});
    received(holder);
    // The later of the phone's two connections.
    const std::optional<std::string> client = latest_client_of(relay, holder_device(sealed));
    ASSERT_TRUE(client) << daemon->log();
    ASSERT_TRUE(daemon->wait_for_line("DEBUG quillvane::relay: client disconnected client_id=" + *client))
        << daemon->log();

    PhoneRun next = next_phone_takes(relay, *client, files / "next");
    touch(load_gate);
    ASSERT_TRUE(eventually([&] { return file_text(project.path() / "note.txt") == "from-the-first-phone"; }))
        << daemon->log();
    ASSERT_TRUE(turn_done_stored(session_id)) << daemon->log();
    EXPECT_EQ(what_it_received(relay, next, files / "next"), std::vector<std::string>{}) << daemon->log();
    // Not for want of anything to say: the turn went to the connection that left.
    EXPECT_GE(daemon->count_lines("message for a client not admitted on its connection; dropped client_id=" + *client),
              1u)
        << daemon->log();
    stop(*daemon);
    std::filesystem::remove(project.path() / "note.txt");
  }
}

// Fault of the held run: the agent's text waits in the session's run for
// the phone that prompted (it thinks before saying more); the phone leaves,
// the relay gives its id to another paired phone, which authenticates; then
// the agent goes on. The held text was the first phone's.
TEST_F(RelayReuse, ARunOfTextHeldForAPhoneThatLeftGoesToNoOneElse) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "the first phone end-to-end encrypted" : "the first phone in the clear");
    const std::filesystem::path files = phones.path() / (sealed ? "sealed" : "plain");
    std::filesystem::remove(gate_file);
    std::filesystem::remove(gate_file.string() + ".waiting");
    auto env = agent_env();
    env.emplace("QUILLVANE_DM_TURN_PERSIST_MS", "50");
    StandinRelay relay;
    auto daemon = start(relay, {}, env);
    ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();

    PhoneRun holder = run_phone(relay, "holder", files / "holder",
                                Json{{"auth", holder_auth(sealed)},
                                     {"start", project.path().string()},
                                     {"prompt", {{"text", "think HELD-RUN-OF-TEXT"}}}});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(files / "holder" / "session"); })) << daemon->log();
    const std::string session_id = file_text(files / "holder" / "session");
    // The agent's text is in the session's history, so the run holding it has begun.
    ASSERT_TRUE(eventually([&] {
      return file_text(data_dir() / "sessions" / ("log-" + session_id + ".jsonl"))
                 .find(R"("data":"HELD-RUN-OF-TEXT")") != std::string::npos;
    })) << daemon->log();
    ASSERT_TRUE(std::filesystem::exists(gate_file.string() + ".waiting"));
    const std::optional<std::string> client = latest_client_of(relay, holder_device(sealed));
    ASSERT_TRUE(client) << daemon->log();
    touch(files / "holder" / "leave");
    received(holder);
    ASSERT_TRUE(daemon->wait_for_line("DEBUG quillvane::relay: client disconnected client_id=" + *client))
        << daemon->log();

    PhoneRun next = next_phone_takes(relay, *client, files / "next");
    touch(gate_file);
    ASSERT_TRUE(turn_done_stored(session_id)) << daemon->log();
    EXPECT_EQ(what_it_received(relay, next, files / "next"), std::vector<std::string>{}) << daemon->log();
    stop(*daemon);
  }
}

// Fault of what was queued before a disconnect: the relay link is slow (the
// relay reads nothing for a while, so another phone's long output fills the
// link and waits in the daemon's queue), a phone's output queues up behind
// it, and the phone leaves. Its id goes to a new connection that never
// authenticates. Nothing the daemon writes after it handled the disconnect
// reaches that connection; here, all of the first phone's output waited
// behind the other's, so none of it does.
TEST_F(RelayReuse, OutputQueuedBeforeAPhoneLeftIsNotWrittenToTheIdsNextHolder) {
  const std::filesystem::path files = phones.path() / "queued";
  const std::string filler_credential = next_phone.first;
  StandinRelay relay;
  auto daemon = start(relay, {}, agent_env());
  ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();

  // Another phone's session, whose output will fill the link.
  const auto from_filler = [&](Json payload) {
    relay.inject_envelope(Json{{"type", "client_message"}, {"client_id", "c-filler"}, {"payload", std::move(payload)}});
  };
  from_filler(Json{{"t", "auth"}, {"credential", filler_credential}});
  from_filler(Json{{"t", "start_session"}, {"agent_id", "test-agent"}, {"cwd", project.path().string()}});
  auto filler_started = relay.wait_envelope([](const Json& e) {
    return is_type(e, "daemon_message") && e.value("target_client_id", "") == "c-filler" &&
           e["payload"].value("t", "") == "session_started";
  }, 90s);
  ASSERT_TRUE(filler_started) << daemon->log();

  PhoneRun holder = run_phone(relay, "holder", files / "holder",
                              Json{{"auth", holder_auth(false)},
                                   {"start", project.path().string()},
                                   {"go", true},
                                   {"prompt", {{"text", "bulk 400 8192 first.done"}}}});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(files / "holder" / "session"); })) << daemon->log();
  const std::optional<std::string> client = latest_client_of(relay, holder_device(false));
  ASSERT_TRUE(client) << daemon->log();

  relay.hold_daemon_frames(true);
  from_filler(Json{{"t", "prompt"},
                   {"session_id", (*filler_started)["payload"]["session_id"]},
                   {"text", "bulk 1500 16384 filler.done"}});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(project.path() / "filler.done"); })) << daemon->log();
  touch(files / "holder" / "go");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(project.path() / "first.done"); })) << daemon->log();
  touch(files / "holder" / "leave");
  received(holder);
  ASSERT_TRUE(daemon->wait_for_line("DEBUG quillvane::relay: client disconnected client_id=" + *client))
      << daemon->log();

  relay.give_next_phone_id(*client);
  PhoneRun next = run_phone(relay, "next", files / "next", Json::object());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(files / "next" / "connected") && relay.has_phone(*client); }))
      << daemon->log();
  relay.hold_daemon_frames(false);
  EXPECT_EQ(what_it_received(relay, next, files / "next"), std::vector<std::string>{}) << daemon->log();
  EXPECT_GE(daemon->count_lines("message for a client connection that ended meanwhile; not written client_id=" + *client),
            1u)
      << daemon->log();
  stop(*daemon);
}

}  // namespace
}  // namespace qv::relay
