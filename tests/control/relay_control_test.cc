// The daemon's side of the control channel in relay mode, driven over real
// loopback connections: one request per connection, answered with event
// lines, then closed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "core/log_capture.h"
#include "relay_control_fixture.h"

namespace qv::control::testing {
namespace {

using Lines = std::vector<std::string>;

TEST_F(RelayControlTest, StatusReportsTheRunAndCountsRevokedPhones) {
  const auto started = std::chrono::steady_clock::now();
  start();
  {
    auto store = pairing->store.lock();
    ASSERT_TRUE(pairing::mint_device_credential(*store, pairing::ProfileType::Relay, "a", std::nullopt));
    ASSERT_TRUE(pairing::mint_device_credential(*store, pairing::ProfileType::Relay, "b", std::nullopt));
    store->devices[1].revoked = true;
  }
  const std::string pid = std::to_string(::getpid());
  Lines status = ask(R"({"cmd":"status"})");
  // Whole seconds of the run, no more than have passed (a busy machine may pass one).
  const auto passed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(status.size(), 1u);
  const std::string key = R"("uptime_secs":)";
  const auto at = status[0].find(key);
  ASSERT_NE(at, std::string::npos) << status[0];
  const auto digits = status[0].find_first_not_of("0123456789", at + key.size());
  EXPECT_LE(std::stoll(status[0].substr(at + key.size(), digits - at - key.size())), passed.count()) << status[0];
  status[0].replace(at + key.size(), digits - at - key.size(), "0");
  EXPECT_EQ(status, Lines{R"({"event":"status","version":"0.1.144","mode":"relay","pid":)" + pid +
                          R"(,"uptime_secs":0,"relay_connected":false,"relay_host":"relay.example","paired_phones":2})" "\n"});
  link_up();
  // `local` and unknown keys change nothing for status.
  auto lines = ask(R"({"cmd":"status","local":true,"extra":[1]})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("relay_connected":true,"relay_host":"relay.example")"), std::string::npos) << lines[0];
}

TEST_F(RelayControlTest, RequestsThatDoNotReadAreBadRequests) {
  start();
  const std::string bad = "{\"event\":\"error\",\"reason\":\"bad_request\"}\n";
  for (const char* line : {"", "   ", "{\"cmd\":\"Status\"}", "{\"cmd\":\"statu\"}", "status", "{\"local\":true}",
                           "{\"cmd\":5}", "[\"pair\",false,1]", "{\"cmd\":\"pair\",\"cmd\":\"status\"}"}) {
    EXPECT_EQ(ask(line), Lines{bad}) << line;
  }
  // The array form and "\r\n" read like the object.
  auto lines = ask("[\"status\"]\r");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("{\"event\":\"status\"")) << lines[0];
}

TEST_F(RelayControlTest, TheE2eeCommandsAreUnavailable) {
  start();
  for (const char* cmd : {"e2ee", "e2ee_status", "e2ee_rotate"}) {
    EXPECT_EQ(ask(R"({"cmd":")" + std::string(cmd) + R"(","local":false})"),
              Lines{"{\"event\":\"error\",\"reason\":\"e2ee_unavailable\"}\n"})
        << cmd;
  }
}

TEST_F(RelayControlTest, ShutdownIsAcknowledgedThenRequested) {
  start();
  core::log::LogCapture log("info");
  EXPECT_EQ(ask(R"({"cmd":"shutdown"})"), Lines{"{\"event\":\"shutdown_ack\"}\n"});
  EXPECT_EQ(stops(), 1);
  EXPECT_TRUE(log.contains("shutdown requested via control channel (quillvane stop)"));

  // A tool that has already gone still stops the daemon.
  RawClient gone = authed();
  ASSERT_TRUE(gone.send("{\"cmd\":\"shutdown\"}\n"));
  gone.close();
  EXPECT_TRUE(eventually([&] { return stops() == 2; }));
}

TEST_F(RelayControlTest, PairOnTheLocalNetworkIsRefusedWithoutAskingTheRelay) {
  start();
  link_up();
  EXPECT_EQ(ask(R"({"cmd":"pair","local":true})"),
            Lines{"{\"event\":\"error\",\"reason\":\"relay_mode_daemon\"}\n"});
  EXPECT_EQ(relay_envelopes_waiting(), 0u);
}

TEST_F(RelayControlTest, PairWaitsForTheRelayLinkThenGivesUp) {
  start();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(R"({"cmd":"pair","local":false})"),
            Lines{"{\"event\":\"error\",\"reason\":\"relay_unreachable\"}\n"});
  EXPECT_GE(std::chrono::steady_clock::now() - began, fast_timings().relay_link_wait);
  EXPECT_EQ(pairing_waiters(), 0u);  // nothing was begun

  // A link that comes up during the wait: the request goes out then.
  RawClient client = authed();
  ASSERT_TRUE(client.send("{\"cmd\":\"pair\",\"local\":false}\n"));
  ASSERT_TRUE(client.silent_for(300ms));
  link_up();
  auto begin = next_relay_envelope();
  ASSERT_TRUE(begin);
  EXPECT_EQ((*begin)["type"], "pair_begin");
  EXPECT_EQ((*begin)["payload"]["ttl_s"], 120);
  EXPECT_EQ((*begin)["payload"]["machine_name"], pairing->machine_name);
}

TEST_F(RelayControlTest, PairFailsAtOnceWhileTheLinkIsKnownDown) {
  ControlTimings timings = fast_timings();
  timings.relay_link_wait = std::chrono::hours(1);  // only the daemon's mark can end the wait
  start(timings);
  const Lines unreachable{"{\"event\":\"error\",\"reason\":\"relay_unreachable\"}\n"};

  // The daemon is waiting to reconnect: no wait for the link at all.
  link_known_down->store(true);
  EXPECT_EQ(ask(R"({"cmd":"pair","local":false})"), unreachable);

  // Asked while the link was still connecting, then that attempt failed.
  link_known_down->store(false);
  RawClient client = authed();
  ASSERT_TRUE(client.send("{\"cmd\":\"pair\",\"local\":false}\n"));
  ASSERT_TRUE(client.silent_for(300ms));
  link_known_down->store(true);
  EXPECT_EQ(client.read_line(), unreachable.front());
  EXPECT_TRUE(client.closed_within());

  EXPECT_EQ(pairing_waiters(), 0u);
  EXPECT_EQ(relay_envelopes_waiting(), 0u);  // nothing was asked of the relay
}

TEST_F(RelayControlTest, ARelayThatNeverAnswersIsUnreachable) {
  ControlTimings timings = fast_timings();
  timings.first_pairing_event_wait = 1s;
  start(timings);
  link_up();
  EXPECT_EQ(ask(R"({"cmd":"pair"})"), Lines{"{\"event\":\"error\",\"reason\":\"relay_unreachable\"}\n"});
  ASSERT_TRUE(next_relay_envelope());
  EXPECT_EQ(pairing_waiters(), 0u);  // the request id is gone
}

TEST_F(RelayControlTest, APairingGoesFromPendingToAccepted) {
  start();
  link_up();
  RawClient tool = authed();
  ASSERT_TRUE(tool.send("{\"cmd\":\"pair\",\"local\":false}\n"));
  auto begin = next_relay_envelope();
  ASSERT_TRUE(begin);
  const std::string request_id = (*begin)["id"];

  relay_says({{"id", request_id},
              {"type", "pair_pending"},
              {"payload", {{"pairing_id", "p1"}, {"code", "042917"}, {"expires_at", "2030-01-01T00:02:00Z"}}}});
  relay_says({{"id", request_id},
              {"type", "pair_pending"},
              {"payload", {{"pairing_id", "p2"}, {"code", "111222"}, {"expires_at", "2030-01-01T00:04:00Z"}}}});
  EXPECT_EQ(tool.read_line(), "{\"event\":\"pending\",\"code\":\"042917\",\"expires_at\":\"2030-01-01T00:02:00Z\","
                              "\"relay_origin\":\"https://relay.example:8443\"}\n");
  EXPECT_EQ(tool.read_line(), "{\"event\":\"pending\",\"code\":\"111222\",\"expires_at\":\"2030-01-01T00:04:00Z\","
                              "\"relay_origin\":\"https://relay.example:8443\"}\n");
  // Lines from the tool while it waits are ignored.
  ASSERT_TRUE(tool.send("anything\n{\"cmd\":\"status\"}\n"));
  ASSERT_TRUE(tool.silent_for(200ms));

  relay_says({{"type", "pair_claim"}, {"payload", {{"pairing_id", "p2"}, {"device_name", "Pixel \"8\" ✓"}}}});
  EXPECT_EQ(tool.read_line(), "{\"event\":\"accepted\",\"device_name\":\"Pixel \\\"8\\\" ✓\",\"machine_name\":" +
                                  Json(pairing->machine_name).dump() + "}\n");
  EXPECT_TRUE(tool.closed_within());
  EXPECT_EQ(tool.unread(), "");
  EXPECT_EQ(next_relay_envelope()->at("type"), "pair_accept");
  EXPECT_EQ(pairing::paired_device_count(*pairing), 1u);
}

TEST_F(RelayControlTest, ExpiryIsPassedOnWithTheRelaysReason) {
  start();
  link_up();
  RawClient tool = pairing_tool();
  relay_says({{"type", "pair_expired"}, {"payload", {{"pairing_id", "p1"}, {"reason", "attempts"}}}});
  EXPECT_EQ(tool.read_line(), "{\"event\":\"expired\",\"reason\":\"attempts\"}\n");
  EXPECT_TRUE(tool.closed_within());
}

TEST_F(RelayControlTest, AToolThatLeavesEndsItsPairing) {
  start();
  link_up();
  RawClient tool = pairing_tool();
  tool.close();
  ASSERT_TRUE(eventually([&] { return pairing_waiters() == 0; }));

  // A phone that claims the code now pairs with nobody.
  relay_says({{"type", "pair_claim"}, {"payload", {{"pairing_id", "p1"}}}});
  EXPECT_EQ(*next_relay_envelope(),
            (Json{{"type", "pair_reject"}, {"payload", {{"pairing_id", "p1"}, {"reason", "mint_failed"}}}}));
  EXPECT_EQ(pairing::paired_device_count(*pairing), 0u);
}

TEST_F(RelayControlTest, ConnectionsServeOneAnotherIndependently) {
  start();
  link_up();
  // A pairing that waits does not hold up a status request, and two pairings
  // each get their own request.
  RawClient first = authed();
  ASSERT_TRUE(first.send("{\"cmd\":\"pair\"}\n"));
  const std::string a = (*next_relay_envelope())["id"];
  RawClient second = authed();
  ASSERT_TRUE(second.send("{\"cmd\":\"pair\"}\n"));
  const std::string b = (*next_relay_envelope())["id"];
  EXPECT_NE(a, b);
  EXPECT_EQ(ask(R"({"cmd":"status"})").size(), 1u);
  relay_says({{"id", b}, {"type", "pair_pending"}, {"payload", {"pb", "222222", "t"}}});
  relay_says({{"id", a}, {"type", "pair_pending"}, {"payload", {"pa", "111111", "t"}}});
  EXPECT_NE(first.read_line()->find("111111"), std::string::npos);
  EXPECT_NE(second.read_line()->find("222222"), std::string::npos);
}

}  // namespace
}  // namespace qv::control::testing
