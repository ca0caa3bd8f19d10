// `quillvane run` in relay mode against the stand-in relay, with phones.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "core/base64.h"
#include "core/x25519.h"
#include "e2ee/e2ee_identity.h"
#include "pairing/pairing_store.h"
#include "proc/capture.h"
#include "relay/daemon_process.h"
#include "relay/relay_daemon_fixture.h"
#include "relay/phone_client.h"
#include "relay/standin_relay.h"
#include "support/node_script.h"
#include "support/refused_port.h"
#include "support/temp_dir.h"

namespace qv::relay {
namespace {

using namespace testing;

TEST_F(RelayDaemon, ConnectsWithTheTokenLastButOneAndNeverLogsIt) {
  StandinRelay relay(StandinOptions{.token = "s3cret-T0ken"});
  auto daemon = start(relay, {"--token", "s3cret-T0ken"}, {{"QUILLVANE_LOG", "trace"}});
  ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
  EXPECT_EQ(relay.daemon_targets().front(), "/ws/daemon?token=s3cret-T0ken&daemon_id=qv-e2e");
  ASSERT_TRUE(daemon->wait_for_line("INFO quillvane::relay: relay connected")) << daemon->log();
  EXPECT_EQ(daemon->count_lines(
                "INFO quillvane::relay: connecting to relay (routing by daemon_id); reusing a daemon_id already bound "
                "by another daemon will displace it daemon_id=qv-e2e"),
            1u)
      << daemon->log();
  stop(*daemon);
  EXPECT_EQ(daemon->log().find("s3cret-T0ken"), std::string::npos) << daemon->log();
}

TEST_F(RelayDaemon, ATokenPairInTheConfiguredUrlIsReplacedAndNeverLogged) {
  StandinRelay relay;
  auto daemon = std::make_unique<DaemonProcess>(
      std::vector<std::string>{"--relay-url", relay.daemon_url() + "?token=url-s3cret&keep=1", "--daemon-id", "qv-e2e"},
      home_.path(), std::map<std::string, std::string>{{"QUILLVANE_LOG", "trace"}});
  ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
  EXPECT_EQ(relay.daemon_targets().front(), "/ws/daemon?keep=1&daemon_id=qv-e2e");
  stop(*daemon);
  EXPECT_EQ(daemon->log().find("url-s3cret"), std::string::npos) << daemon->log();
}

TEST_F(RelayDaemon, PhonesAuthenticateRegisterPushTokensAndAreRefusedWithABadCredential) {
  const auto [credential, device_id] = pair_device();
  StandinRelay relay;
  auto daemon = start(relay);
  ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();

  auto good = phone(relay);
  good->send(Json{{"t", "auth"}, {"credential", credential}});
  auto authed = relay.wait_envelope([](const Json& e) { return is_type(e, "client_authed"); });
  ASSERT_TRUE(authed) << daemon->log();
  EXPECT_EQ(authed->dump(), Json({{"type", "client_authed"},
                                  {"payload", {{"client_id", (*authed)["payload"]["client_id"]}, {"device_id", device_id}}}})
                                .dump());
  const std::string client_id = (*authed)["payload"]["client_id"];

  good->send(Json{{"t", "register_push_token"}, {"token", "push-tok"}, {"platform", "android"}});
  auto push = relay.wait_envelope([](const Json& e) { return is_type(e, "push_register"); });
  ASSERT_TRUE(push) << daemon->log();
  EXPECT_EQ(push->dump(), Json({{"type", "push_register"},
                                {"payload", {{"device_id", device_id}, {"token", "push-tok"}, {"platform", "android"}}}})
                              .dump());

  auto bad = phone(relay);
  bad->send(Json{{"t", "auth"}, {"credential", "not-a-credential"}});
  auto closed = relay.wait_envelope([](const Json& e) { return is_type(e, "close_client"); });
  ASSERT_TRUE(closed) << daemon->log();
  EXPECT_EQ((*closed)["payload"], Json({{"reason", "unauthorized"}}));
  EXPECT_NE((*closed)["target_client_id"], client_id);
  auto end = bad->next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, PhoneMessage::Kind::Closed);
  EXPECT_EQ(end->close_code, 4000);
  EXPECT_EQ(end->close_reason, "unauthorized");

  // Bad input from the relay leaves the connection up and the phone served.
  relay.inject_text("not json at all");
  relay.inject_text(R"({"type":"client_message","client_id":"c-x"})");
  relay.inject_text(R"({"type":"something_new"})");
  relay.inject_binary("binary");
  good->send(Json{{"t", "unregister_push_token"}});
  ASSERT_TRUE(relay.wait_envelope([](const Json& e) { return is_type(e, "push_unregister"); })) << daemon->log();
  EXPECT_EQ(relay.daemon_connections(), 1);
  stop(*daemon);
}

TEST_F(RelayDaemon, RestRequestsReachTheRouterOnlyWithAPlainDevicesCredential) {
  const std::string plain = pair_device().first;
  const std::string enrolled = enroll_device().credential;
  StandinRelay relay;
  auto daemon = start(relay);
  ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();

  auto answer = [&](std::string id, std::string path, std::optional<std::string> credential) {
    Json payload{{"method", "get"}, {"path", path}};
    if (credential) payload["credential"] = *credential;
    relay.inject_envelope(Json{{"id", id}, {"type", "rest_request"}, {"payload", payload}});
    auto reply = relay.wait_envelope([&](const Json& e) { return is_type(e, "rest_response") && e.value("id", "") == id; });
    return reply ? (*reply)["payload"].dump() : std::string("no answer");
  };
  // The router answers: the session list (none yet), and its own 404.
  EXPECT_EQ(answer("r-1", "/sessions", plain), R"({"status":200,"body":[]})") << daemon->log();
  EXPECT_EQ(answer("r-2", "/no/such/route", plain), R"({"status":404,"body":{"error":"not_found","path":"/no/such/route"}})");
  // An enrolled device's requests travel sealed; its credential in the clear is refused.
  EXPECT_EQ(answer("r-3", "/sessions", enrolled), R"({"status":401,"body":{"error":"unauthorized"}})");
  EXPECT_EQ(answer("r-4", "/sessions", std::nullopt), R"({"status":401,"body":{"error":"unauthorized"}})");
  // The refusal is logged after its answer goes out: wait for the second line.
  EXPECT_TRUE(daemon->wait_for_line("WARN quillvane::relay: REST request with invalid/absent credential refused", 2))
      << daemon->log();
  EXPECT_EQ(daemon->count_lines("WARN quillvane::relay: REST request with invalid/absent credential refused"), 2u)
      << daemon->log();
  EXPECT_EQ(daemon->log().find(enrolled), std::string::npos);
  stop(*daemon);
}

TEST_F(RelayDaemon, ASessionWithTheSdkAgentAsksPermissionWithAHintThenEndsItsTurn) {
  const auto [credential, device_id] = pair_device();
  test_support::TempDir project;
  const auto pid_file = project.path() / "agent.pid";
  StandinRelay relay;
  auto daemon = start(relay, {},
                      {{"QUILLVANE_DM_ACP_COMMAND", std::string("node '") + QV_SOURCE_DIR + "/tests/agents/session_agent.mjs'"},
                       {"QV_PID_FILE", pid_file.string()}});
  ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
  auto p = phone(relay);
  p->send(Json{{"t", "auth"}, {"credential", credential}});
  ASSERT_TRUE(relay.wait_envelope([](const Json& e) { return is_type(e, "client_authed"); })) << daemon->log();

  p->send(Json{{"t", "start_session"}, {"agent_id", "test-agent"}, {"cwd", project.path().string()}});
  auto started = p->next_tagged("session_started", std::chrono::seconds(90));
  ASSERT_TRUE(started) << daemon->log();
  const std::string session_id = (*started)["session_id"];

  p->send(Json{{"t", "prompt"}, {"session_id", session_id}, {"text", "ask-write note.txt hello"}});
  auto asked = p->next_tagged("permission_request", std::chrono::seconds(60));
  ASSERT_TRUE(asked) << daemon->log();
  auto hinted = relay.wait_envelope([](const Json& e) {
    return is_type(e, "daemon_message") && e["payload"].value("t", "") == "permission_request";
  });
  ASSERT_TRUE(hinted);
  EXPECT_EQ((*hinted)["notify"], Json({{"kind", "permission"}, {"session_id", session_id}}));

  p->send(Json{{"t", "permission_response"}, {"request_id", (*asked)["request_id"]}, {"allow", true},
               {"option_id", (*asked)["options"][0]["option_id"]}});
  ASSERT_TRUE(p->next_tagged("turn_done", std::chrono::seconds(60))) << daemon->log();

  std::string agent_pid;
  std::ifstream(pid_file) >> agent_pid;
  ASSERT_FALSE(agent_pid.empty());
  stop(*daemon);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + agent_pid)) << "the agent outlived the daemon";
}

// Waits (boundedly) until the file holds `text`.
bool wait_file_text(const std::filesystem::path& file, const std::string& text) {
  for (int look = 0; look < 3000; ++look) {
    std::ifstream in(file);
    std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (held == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A phone's burst that the relay delivers just before it closes the link
// cleanly: a prompt to one live session and the answer to another's
// permission question. Both are handled: the prompt's agent writes its file,
// and the answered agent goes on and writes its own.
TEST_F(RelayDaemon, ABurstBeforeACleanCloseIsHandledWhole) {
  const auto [credential, device_id] = pair_device();
  test_support::TempDir project;
  StandinRelay relay;
  auto daemon = start(relay, {},
                      {{"QUILLVANE_DM_ACP_COMMAND", std::string("node '") + QV_SOURCE_DIR + "/tests/agents/session_agent.mjs'"}});
  ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
  auto p = phone(relay);
  p->send(Json{{"t", "auth"}, {"credential", credential}});
  auto authed = relay.wait_envelope([](const Json& e) { return is_type(e, "client_authed"); });
  ASSERT_TRUE(authed) << daemon->log();
  const std::string client_id = (*authed)["payload"]["client_id"];

  std::vector<std::string> sessions;
  for (int i = 0; i < 2; ++i) {
    p->send(Json{{"t", "start_session"}, {"agent_id", "test-agent"}, {"cwd", project.path().string()}});
    auto started = p->next_tagged("session_started", std::chrono::seconds(90));
    ASSERT_TRUE(started) << daemon->log();
    sessions.push_back((*started)["session_id"]);
  }
  p->send(Json{{"t", "prompt"}, {"session_id", sessions[0]}, {"text", "ask-write note.txt hello"}});
  auto asked = p->next_tagged("permission_request", std::chrono::seconds(60));
  ASSERT_TRUE(asked) << daemon->log();

  const auto from_phone = [&](Json payload) {
    relay.inject_envelope(Json{{"type", "client_message"}, {"client_id", client_id}, {"payload", std::move(payload)}});
  };
  from_phone(Json{{"t", "prompt"}, {"session_id", sessions[1]}, {"text", "write b.txt two"}});
  from_phone(Json{{"t", "permission_response"}, {"request_id", (*asked)["request_id"]}, {"allow", true}});
  relay.close_daemons();
  EXPECT_TRUE(wait_file_text(project.path() / "b.txt", "two")) << daemon->log();
  EXPECT_TRUE(wait_file_text(project.path() / "note.txt", "hello")) << daemon->log();
  EXPECT_EQ(daemon->count_lines("dropping frames not yet handled"), 0u) << daemon->log();
  ASSERT_TRUE(relay.wait_daemon_connections(2)) << daemon->log();
  ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
  stop(*daemon);
}

TEST_F(RelayDaemon, PingsEverySecondAndASilentRelayIsLeftForANewConnection) {
  StandinRelay relay;
  auto daemon = start(relay, {}, {{"QUILLVANE_DM_RELAY_PING_SECS", "1"}, {"QUILLVANE_DM_RELAY_IDLE_SECS", "1"}});
  ASSERT_TRUE(relay.wait_pings(3)) << daemon->log();
  const auto pings = relay.ping_times();
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_GE(pings[i] - pings[i - 1], 500ms);
    EXPECT_LE(pings[i] - pings[i - 1], 2500ms);
  }
  relay.set_silent(true);
  ASSERT_TRUE(daemon->wait_for_line(
      "WARN quillvane::relay: relay idle past keepalive timeout; tearing down to reconnect idle_secs="))
      << daemon->log();
  relay.set_silent(false);
  ASSERT_TRUE(relay.wait_daemon_connections(2)) << daemon->log();
  stop(*daemon);
}

TEST_F(RelayDaemon, WhileTheRelayIsDownTheWaitDoublesAndItReconnectsWhenItReturns) {
  // Refused, and not handed to a test running beside this one.
  const test_support::RefusedPort gone;
  const std::uint16_t port = gone.port();
  auto daemon = std::make_unique<DaemonProcess>(
      std::vector<std::string>{"--relay-url", "ws://127.0.0.1:" + std::to_string(port) + "/ws/daemon", "--daemon-id",
                               "qv-e2e"},
      home_.path(), std::map<std::string, std::string>{{"QUILLVANE_LOG", "debug"}});
  for (const char* retry : {"retry_in_s=1 ", "retry_in_s=2 ", "retry_in_s=4 "}) {
    ASSERT_TRUE(daemon->wait_for_line(
        std::string("ERROR quillvane::relay: relay connection error error=\"relay connect failed\" ") + retry))
        << daemon->log();
  }
  StandinRelay relay(StandinOptions{.port = port});
  ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
  // A clean close: logged, then a new connection after a second.
  relay.close_daemons();
  ASSERT_TRUE(daemon->wait_for_line("INFO quillvane::relay: relay connection closed; reconnecting")) << daemon->log();
  ASSERT_TRUE(relay.wait_daemon_connections(2)) << daemon->log();
  stop(*daemon);
}

// An authorized relay client's listings of a folder of two thousand files,
// thousands of them, each served without a wait: a backlog the daemon works
// through slowly, most of it still waiting in the socket.
void inject_listing_flood(StandinRelay& relay, const std::string& credential, const std::filesystem::path& folder,
                          int count) {
  relay.inject_envelope(
      Json{{"type", "client_message"}, {"client_id", "c-flood"}, {"payload", {{"t", "auth"}, {"credential", credential}}}});
  for (int i = 0; i < count; ++i) {
    relay.inject_envelope(Json{
        {"type", "client_message"}, {"client_id", "c-flood"}, {"payload", {{"t", "list_dir"}, {"path", folder.string()}}}});
  }
}

std::size_t listings(const StandinRelay& relay) {
  std::size_t n = 0;
  for (const Json& e : relay.envelopes()) n += is_type(e, "daemon_message") && e["target_client_id"] == "c-flood";
  return n;
}

std::filesystem::path folder_of_files(const std::filesystem::path& parent) {
  const auto folder = parent / "many";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 2000; ++i) std::ofstream(folder / ("file-with-a-longer-name-" + std::to_string(i) + ".txt"));
  return folder;
}

// A console event or `quillvane stop` ends the run while thousands of relay
// client messages wait: the run sees the stop between two of them.
TEST_F(RelayDaemon, AStopEndsTheRunWhileThousandsOfRelayMessagesWait) {
  constexpr int kRequests = 15000;
  const auto folder = folder_of_files(home_.path());
  for (const bool by_tool : {false, true}) {
    SCOPED_TRACE(by_tool ? "quillvane stop" : "SIGINT");
    const std::string credential = pair_device().first;
    StandinRelay relay;
    auto daemon = start(relay);
    ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
    ASSERT_TRUE(daemon->wait_for_line("pairing control endpoint listening")) << daemon->log();
    inject_listing_flood(relay, credential, folder, kRequests);
    ASSERT_TRUE(relay.wait_envelope([](const Json& e) { return is_type(e, "daemon_message"); })) << daemon->log();
    if (by_tool) {
      proc::Command stop;
      stop.argv = {QV_QUILLVANE_BIN, "stop"};
      stop.env = proc::Environment::current();
      stop.env->set("HOME", home_.path().string());
      stop.env->unset("USERPROFILE");
      auto stopped = proc::run_capture(std::move(stop), {}, std::chrono::seconds(60));
      ASSERT_TRUE(stopped);
      EXPECT_TRUE(stopped->status.success()) << stopped->out << stopped->err;
    } else {
      daemon->signal(SIGINT);
    }
    // A generous bound: before, this took minutes.
    auto status = daemon->wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status) << "still running with the backlog";
    EXPECT_EQ(status->code, 0) << daemon->log();
    EXPECT_EQ(daemon->count_lines(by_tool ? "stop requested (quillvane stop); shutting down"
                                          : "INFO quillvane::relay: Ctrl+C received; shutting down"),
              1u)
        << daemon->log();
    EXPECT_LT(listings(relay), static_cast<std::size_t>(kRequests));
  }
}

// A relay that drops the link while thousands of its messages wait is
// reconnected to after the back-off, not after the backlog. Which of the
// link's reader and writer meets the reset first is the system's to say: a
// read error, or the writer's end (the connection then ends without one);
// either way it ends once, and the next follows the first back-off.
TEST_F(RelayDaemon, ARelayThatDropsTheLinkMidFloodIsReconnectedAfterTheBackOff) {
  constexpr int kRequests = 15000;
  const auto folder = folder_of_files(home_.path());
  const std::string credential = pair_device().first;
  StandinRelay relay;
  auto daemon = start(relay);
  ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
  inject_listing_flood(relay, credential, folder, kRequests);
  ASSERT_TRUE(relay.wait_envelope([](const Json& e) { return is_type(e, "daemon_message"); })) << daemon->log();
  relay.reset_daemons();
  // Far below what the backlog would take.
  ASSERT_TRUE(relay.wait_daemon_connections(2, std::chrono::seconds(120))) << daemon->log();
  EXPECT_EQ(daemon->count_lines("ERROR quillvane::relay: relay connection error error=\"relay read error\" retry_in_s=1 ") +
                daemon->count_lines("INFO quillvane::relay: relay connection closed; reconnecting"),
            1u)
      << daemon->log();
  EXPECT_LT(listings(relay), static_cast<std::size_t>(kRequests));
  stop(*daemon);
}

struct TlsFilesPair {
  test_support::TempDir dir;
  TlsFiles good = make_self_signed_certificate(dir.path(), {"IP:127.0.0.1"});
  std::filesystem::path other_dir = dir.path() / "other";
  TlsFiles other = [this] {
    std::filesystem::create_directories(other_dir);
    return make_self_signed_certificate(other_dir, {"DNS:other.example"});
  }();
  std::filesystem::path bundle = [this] {
    auto path = dir.path() / "bundle.pem";
    std::ofstream out(path);
    out << std::ifstream(good.certificate).rdbuf() << std::ifstream(other.certificate).rdbuf();
    return path;
  }();
};

TEST_F(RelayDaemon, TlsConnectsToATrustedRelayAndRefusesACertificateForAnotherName) {
  TlsFilesPair tls;
  {
    StandinRelay relay(StandinOptions{.tls = tls.good});
    auto daemon = start(relay, {}, {{"SSL_CERT_FILE", tls.bundle.string()}});
    ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
    stop(*daemon);
  }
  StandinRelay relay(StandinOptions{.tls = tls.other});
  auto daemon = start(relay, {}, {{"SSL_CERT_FILE", tls.bundle.string()}});
  ASSERT_TRUE(daemon->wait_for_line(
      "ERROR quillvane::relay: relay connection error error=\"relay connect failed\" retry_in_s=1 cause=\"tls handshake:"))
      << daemon->log();
  EXPECT_EQ(relay.daemon_connections(), 0);
  stop(*daemon, false);
}

TEST_F(RelayDaemon, ACorruptPairingStoreRefusesToStartWithoutConnecting) {
  {
    std::ofstream(data_dir() / "pairings.json") << "{not json";
  }
  StandinRelay relay;
  auto daemon = start(relay);
  auto status = daemon->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1) << daemon->log();
  EXPECT_EQ(daemon->count_lines(
                "relay mode requires a loadable pairing credential store; refusing to start (serving clients without it "
                "would bypass mandatory credential auth): pairing store parse error at "),
            1u)
      << daemon->log();
  EXPECT_TRUE(relay.daemon_targets().empty());
}

TEST_F(RelayDaemon, AnEndToEndEncryptedPhoneAuthenticatesSealedAndIsRefusedInTheClear) {
  // The daemon's identity and the phone's static key, the phone enrolled.
  auto identity = e2ee::mint_e2ee_identity(data_dir() / "e2ee_identity.json");
  ASSERT_TRUE(identity);
  const auto [credential, device_id, device] = enroll_device();
  StandinRelay relay;
  auto daemon = start(relay);
  ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();

  auto ran = test_support::run_node_script(
      "tests/phone/relay_phone.mjs",
      {relay.phone_url("qv-e2e"), device_id, credential, core::base64url_encode(device.secret.view()),
       core::base64url_encode(identity->public_key)},
      {}, std::chrono::seconds(90));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->status.success()) << ran->out << ran->err << daemon->log();

  EXPECT_TRUE(relay.wait_envelope([&](const Json& e) {
    return is_type(e, "client_authed") && e["payload"]["device_id"] == device_id;
  })) << daemon->log();
  auto push = relay.wait_envelope([](const Json& e) { return is_type(e, "push_register"); });
  ASSERT_TRUE(push);
  EXPECT_EQ((*push)["payload"]["token"], "sealed-push-token");
  // Everything the relay carried to the phone after the handshake was sealed.
  for (const Json& e : relay.envelopes()) {
    if (!is_type(e, "daemon_message")) continue;
    const std::string t = e["payload"].value("t", "");
    EXPECT_TRUE(t == "enc" || t == "e2ee_hs2" || t == "e2ee_error") << e.dump();
  }
  stop(*daemon);
}


// An end-to-end-encrypted phone cancels or deletes its session mid-turn and
// leaves, or its turn is cancelled and the relay link drops, or it leaves an
// idle session whose agent then exits: what the session says afterwards
// (the rest of the turn, the diff with the file's text, its end, the
// agent's exit) reaches the relay for its id sealed or not at all.
TEST_F(RelayDaemonSessions, AnEncryptedPhonesSessionNeverReachesTheRelayInTheClearAfterItLeaves) {
  auto identity = e2ee::mint_e2ee_identity(data_dir() / "e2ee_identity.json");
  ASSERT_TRUE(identity);
  const auto [credential, device_id, device] = enroll_device();
  const std::string plain = pair_device().first;
  for (const std::string mode : {"cancel", "delete", "stay", "idle"}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(gate_file);
    std::filesystem::remove(ready_file);
    std::filesystem::remove(ready_file.string() + ".sent");
    std::filesystem::remove(pid_file);
    StandinRelay relay;
    auto daemon = start(relay, {}, agent_env());
    ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();

    auto phone_run = std::async(std::launch::async, [&] {
      return test_support::run_node_script(
          "tests/phone/relay_leave_phone.mjs",
          {relay.phone_url("qv-e2e"), device_id, credential, core::base64url_encode(device.secret.view()),
           core::base64url_encode(identity->public_key), project.path().string(), mode, ready_file.string()},
          {}, std::chrono::seconds(120));
    });
    auto authed = relay.wait_envelope(
        [&](const Json& e) { return is_type(e, "client_authed") && e["payload"]["device_id"] == device_id; },
        std::chrono::seconds(60));
    ASSERT_TRUE(authed) << daemon->log();
    const std::string client = (*authed)["payload"]["client_id"];
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready_file.string() + ".sent"); }))
        << daemon->log();
    if (mode == "stay") {
      relay.reset_daemons();
      ASSERT_TRUE(relay.wait_daemon_connections(2)) << daemon->log();
      ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
    } else {
      ASSERT_TRUE(daemon->wait_for_line("DEBUG quillvane::relay: client disconnected client_id=" + client))
          << daemon->log();
    }
    if (mode == "idle") {
      std::string pid;
      std::ifstream(pid_file) >> pid;
      ASSERT_FALSE(pid.empty());
      ::kill(std::stoi(pid), SIGKILL);
    } else {
      std::ofstream(gate_file) << "open";
    }
    // The agent has ended: its session said all it had to say.
    ASSERT_TRUE(eventually([&] { return process_gone(pid_file); })) << daemon->log();
    std::ofstream(ready_file) << "leave";
    auto ran = phone_run.get();
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->status.success()) << ran->out << ran->err << daemon->log();

    sync_through(relay, plain, "c-sync");
    const auto dropped = [&] {
      return daemon->count_lines("message for a client not admitted on its connection; dropped");
    };
    if (mode == "delete") {
      // A deleted session says nothing more, to anyone, once the prompt it cut short is answered.
      EXPECT_EQ(dropped(), 0u) << daemon->log();
    } else {
      // Not for want of anything to say: the session's messages were dropped
      // (another connection's line, c-sync's, may be answered first).
      EXPECT_TRUE(eventually([&] { return dropped() >= 1; })) << daemon->log();
    }
    EXPECT_EQ(readable_for(relay, client), std::vector<std::string>{}) << daemon->log();
    stop(*daemon);
  }
}

// A plaintext phone's session at work when its connection ends (the relay's
// notice, or the whole relay link dropping): a later connection that the
// relay gives the same id, and that never authenticates, gets nothing of it.
TEST_F(RelayDaemonSessions, AReusedClientIdGetsNothingOfTheSessionItsLastHolderLeft) {
  const std::string credential = pair_device().first;
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "the relay link dropped" : "the phone disconnected");
    std::filesystem::remove(gate_file);
    StandinRelay relay;
    auto daemon = start(relay, {}, agent_env());
    ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
    const auto from_phone = [&](Json payload) {
      relay.inject_envelope(Json{{"type", "client_message"}, {"client_id", "c-1"}, {"payload", std::move(payload)}});
    };
    from_phone(Json{{"t", "auth"}, {"credential", credential}});
    from_phone(Json{{"t", "start_session"}, {"agent_id", "test-agent"}, {"cwd", project.path().string()}});
    auto started = relay.wait_envelope([](const Json& e) {
      return is_type(e, "daemon_message") && e["payload"].value("t", "") == "session_started";
    }, std::chrono::seconds(90));
    ASSERT_TRUE(started) << daemon->log();
    const std::string session_id = (*started)["payload"]["session_id"];
    from_phone(Json{{"t", "prompt"}, {"session_id", session_id}, {"text", "gate note.txt hello"}});
    ASSERT_TRUE(relay.wait_envelope([](const Json& e) {
      return is_type(e, "daemon_message") && e["payload"].dump().find("Gated") != std::string::npos;
    }, std::chrono::seconds(60))) << daemon->log();

    if (drop) {
      relay.reset_daemons();
      ASSERT_TRUE(relay.wait_daemon_connections(2)) << daemon->log();
      ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
    } else {
      relay.inject_envelope(Json{{"type", "client_disconnect"}, {"client_id", "c-1"}});
      ASSERT_TRUE(daemon->wait_for_line("DEBUG quillvane::relay: client disconnected client_id=c-1")) << daemon->log();
    }
    // What was queued while the phone was still admitted is written first:
    // a round trip through another client flushes it (one queue, in order).
    sync_through(relay, credential, "c-flush");
    // The id now names a stranger's connection, which sends nothing.
    const std::size_t before = relay.envelopes().size();
    std::ofstream(gate_file) << "open";
    const auto log_file = data_dir() / "sessions" / ("log-" + session_id + ".jsonl");
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(log_file);
      std::stringstream text;
      text << in.rdbuf();
      return text.str().find("turn_done") != std::string::npos;
    })) << daemon->log();
    sync_through(relay, credential, "c-sync");

    const std::vector<Json> all = relay.envelopes();
    for (std::size_t i = before; i < all.size(); ++i) {
      EXPECT_FALSE(is_type(all[i], "daemon_message") && all[i].value("target_client_id", "") == "c-1") << all[i].dump();
    }
    EXPECT_GE(daemon->count_lines("message for a client not admitted on its connection; dropped"), 1u)
        << daemon->log();
    stop(*daemon);
  }
}

// A test that fails leaves its daemon running, to be killed as the test
// ends: the agent it started, leader of a process group of its own and
// living on past its closed input, is killed with it.
TEST_F(RelayDaemonSessions, ADaemonKilledAsAFailedTestEndsTakesItsAgentWithIt) {
  const std::string credential = pair_device().first;
  std::filesystem::remove(pid_file);
  StandinRelay relay;
  auto env = agent_env();
  env.emplace("QV_IGNORE_EOF", "1");
  auto daemon = start(relay, {}, env);
  ASSERT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
  for (Json payload : {Json{{"t", "auth"}, {"credential", credential}},
                       Json{{"t", "start_session"}, {"agent_id", "test-agent"}, {"cwd", project.path().string()}}}) {
    relay.inject_envelope(Json{{"type", "client_message"}, {"client_id", "c-1"}, {"payload", std::move(payload)}});
  }
  ASSERT_TRUE(relay.wait_envelope([](const Json& e) {
    return is_type(e, "daemon_message") && e["payload"].value("t", "") == "session_started";
  }, std::chrono::seconds(90))) << daemon->log();
  std::string agent;
  std::ifstream(pid_file) >> agent;
  ASSERT_FALSE(agent.empty());

  daemon.reset();
  // Ended: gone, or a zombie that whoever adopted it has not reaped.
  const auto ended = [&] {
    std::string stat;
    std::getline(std::ifstream("/proc/" + agent + "/stat"), stat);
    const std::size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  const bool gone = eventually(ended, std::chrono::seconds(20));
  if (!gone) ::kill(std::stoi(agent), SIGKILL);
  EXPECT_TRUE(gone) << "the agent outlived its daemon";
}

}  // namespace
}  // namespace qv::relay
