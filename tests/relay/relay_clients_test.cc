// The relay link with the daemon's own client handler, terminals and pairing
// behind it, reconnecting as `quillvane run` does, against the stand-in
// relay: what becomes of the phones when the relay connection ends.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/base64.h"
#include "core/log_capture.h"
#include "core/x25519.h"
#include "e2ee/e2ee_identity.h"
#include "pairing/pairing_store.h"
#include "relay/phone_client.h"
#include "relay/relay_fixtures.h"
#include "relay/relay_run.h"
#include "relay/standin_relay.h"
#include "support/node_script.h"
#include "support/temp_dir.h"

namespace qv::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr char kDaemonId[] = "qv-clients";

// The relay's envelopes that `match` holds for, once there are `count`.
std::optional<std::vector<Json>> wait_envelopes(const StandinRelay& relay, const std::function<bool(const Json&)>& match,
                                                std::size_t count, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<Json> found;
    for (Json& e : relay.envelopes()) {
      if (match(e)) found.push_back(std::move(e));
    }
    if (found.size() >= count) return found;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

class RelayClients : public ::testing::Test {
 protected:
  Device pair_device(bool enrolled = false) { return pair_relay_device(data_.path(), enrolled); }

  std::unique_ptr<PhoneClient> phone(const StandinRelay& relay) {
    return std::make_unique<PhoneClient>(phones_.context, relay.port(), kDaemonId);
  }

  // Authenticates the phone and returns the client id the relay gave it.
  std::string authenticate(const StandinRelay& relay, PhoneClient& phone, const Device& device, std::size_t nth) {
    phone.send(Json{{"t", "auth"}, {"credential", device.credential}});
    auto authed = wait_envelopes(relay, [](const Json& e) { return is_type(e, "client_authed"); }, nth);
    EXPECT_TRUE(authed);
    return authed ? (*authed)[nth - 1]["payload"]["client_id"].get<std::string>() : "";
  }

  test_support::TempDir data_;
  PhoneThread phones_;
};

// A phone leaves while the relay connection is down, so its disconnect notice
// never reaches the daemon. The next connection starts without it all the
// same: its terminal is detached and reaped after its time-to-live, and a new
// phone that the relay gives the same client id must authenticate.
TEST_F(RelayClients, APhoneThatLeavesDuringAnOutageIsForgotten) {
  core::log::LogCapture logs("debug");
  const Device device = pair_device();
  StandinRelay relay;
  // Long enough for the reconnection and the next phone's admission to list
  // the terminal first, on a loaded machine too.
  RelayRun run(data_.path(), relay.daemon_url(), {.daemon_id = kDaemonId, .detached_ttl_ms = 5000, .reap_period = 50ms});
  ASSERT_TRUE(relay.wait_open_daemons(1));

  auto left = phone(relay);
  const std::string left_id = authenticate(relay, *left, device, 1);
  left->send(Json{{"t", "terminal_start"},
                  {"session_id", "t-left"},
                  {"cwd", data_.path().string()},
                  {"command", "sleep"},
                  {"args", {"600"}}});
  auto started = left->next_tagged("terminal_started");
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["session"]["attached"], true);

  relay.reset_daemons();
  ASSERT_TRUE(eventually([&] { return logs.contains("ERROR quillvane::relay: relay connection error"); }));
  left.reset();
  ASSERT_TRUE(relay.wait_phones_ended(1));
  run.allow_reconnect();
  ASSERT_TRUE(relay.wait_daemon_connections(2));

  auto next = phone(relay);
  authenticate(relay, *next, device, 2);
  next->send(Json{{"t", "terminal_list"}});
  auto listed = next->next_tagged("terminal_sessions");
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["list"].size(), 1u);
  EXPECT_EQ((*listed)["list"][0]["id"], "t-left");
  EXPECT_EQ((*listed)["list"][0]["attached"], false);
  ASSERT_TRUE(eventually([&] { return logs.contains("terminal reaped (idle/exited TTL) session_id=t-left"); }));
  next->send(Json{{"t", "terminal_list"}});
  listed = next->next_tagged("terminal_sessions");
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)["list"].empty());

  // The relay reuses the left phone's id for a phone that has not authenticated.
  const std::size_t before = relay.envelopes().size();
  relay.inject_envelope(
      Json{{"type", "client_message"}, {"client_id", left_id}, {"payload", {{"t", "list_dir"}, {"path", "/"}}}});
  auto closed = relay.wait_envelope(
      [&](const Json& e) { return is_type(e, "close_client") && e["target_client_id"] == left_id; });
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["payload"]["reason"], "unauthorized");
  const auto envelopes = relay.envelopes();
  for (std::size_t i = before; i < envelopes.size(); ++i) {
    EXPECT_FALSE(is_type(envelopes[i], "daemon_message") && envelopes[i]["target_client_id"] == left_id)
        << envelopes[i].dump();
  }
}

// A client that keeps sending without authenticating is refused each time,
// but logged once (then at most once a minute).
TEST_F(RelayClients, RepeatedRefusalsOfOneClientAreLoggedOnce) {
  core::log::LogCapture logs("info");
  StandinRelay relay;
  RelayRun run(data_.path(), relay.daemon_url(), {.daemon_id = kDaemonId});
  ASSERT_TRUE(relay.wait_open_daemons(1));
  constexpr std::size_t kMessages = 2000;
  for (std::size_t i = 0; i < kMessages; ++i) {
    relay.inject_envelope(
        Json{{"type", "client_message"}, {"client_id", "c-pushy"}, {"payload", {{"t", "list_dir"}, {"path", "/"}}}});
  }
  auto closes = wait_envelopes(relay, [](const Json& e) { return is_type(e, "close_client"); }, kMessages);
  ASSERT_TRUE(closes);
  std::size_t logged = 0;
  for (const std::string& line : logs.lines()) {
    logged += line.find("relay client message before/without auth; closing client_id=c-pushy") != std::string::npos;
  }
  EXPECT_EQ(logged, 1u);
}

// An end-to-end-encrypted phone streams sealed terminal output when the relay
// resets the daemon's connection: whatever was queued then is lost, and the
// channel ends with the connection. The phone's next sealed frame is refused
// readably, it handshakes again and reads everything after, every counter in
// order (the test phone checks each one).
TEST_F(RelayClients, ASealedPhoneHandshakesAgainAfterTheRelayResetsAndReadsEverythingAfter) {
  auto identity = e2ee::mint_e2ee_identity(data_.path() / "e2ee_identity.json");
  ASSERT_TRUE(identity);
  const Device device = pair_device(true);
  StandinRelay relay;
  RelayRun run(data_.path(), relay.daemon_url(), {.daemon_id = kDaemonId});
  ASSERT_TRUE(relay.wait_open_daemons(1));

  auto ran = std::async(std::launch::async, [&] {
    return test_support::run_node_script(
        "tests/phone/relay_reset_phone.mjs",
        {relay.phone_url(kDaemonId), device.device_id, device.credential,
         core::base64url_encode(device.key->secret.view()), core::base64url_encode(identity->public_key),
         data_.path().string()},
        {}, std::chrono::seconds(120));
  });
  // Sealed output is flowing to the phone: then the relay resets the daemon.
  ASSERT_TRUE(wait_envelopes(
      relay, [](const Json& e) { return is_type(e, "daemon_message") && e["payload"].value("t", "") == "enc"; }, 40));
  relay.reset_daemons();
  run.allow_reconnect();
  auto result = ran.get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->status.success()) << result->out << result->err;
  EXPECT_NE(result->out.find(R"("step":"reads_after_rehandshake")"), std::string::npos) << result->out;
  EXPECT_EQ(relay.daemon_connections(), 2);
}

}  // namespace
}  // namespace qv::relay
