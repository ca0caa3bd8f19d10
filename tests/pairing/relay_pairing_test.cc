// Relay pairing: the envelopes the relay sends, the answers the daemon gives,
// and the events a waiting `quillvane pair` receives. A claim is honoured
// only for a pairing that such a conversation still waits on.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/log_capture.h"
#include "json/reader.h"
#include "pairing/relay_pairing.h"
#include "store_fixture.h"

namespace qv::pairing {
namespace {

using testing::StoreTest;
using Json = json::Json;

class RelayPairing : public StoreTest {
 public:  // the table cases below arrange through a reference
  void SetUp() override {
    auto made = new_pairing_context("qv-daemon-1", dir());
    ASSERT_TRUE(made) << made.error().message();
    context = *made;
    auto [tx, rx] = async::make_channel<outbound::WsMessage>();
    sink.replug(std::move(tx));
    sent = std::move(rx);
  }

  // Every envelope queued for the relay since the last call, parsed.
  std::vector<Json> drain() {
    std::vector<Json> out;
    while (auto m = sent.try_recv()) out.push_back(*json::parse(m->data));
    return out;
  }

  bool offer(const Json& envelope) {
    auto parsed = protocol::parse_relay_envelope(envelope.dump());
    EXPECT_TRUE(parsed) << envelope.dump();
    return handle_relay_pairing_envelope(*context, sink, *parsed);
  }

  static Json pending(const std::string& request_id, const std::string& pairing_id, const std::string& code = "123456") {
    return {{"id", request_id},
            {"type", "pair_pending"},
            {"payload", {{"pairing_id", pairing_id}, {"code", code}, {"expires_at", "2030-01-01T00:00:00Z"}}}};
  }
  static Json claim(const std::string& pairing_id, Json extra = Json::object()) {
    Json payload = {{"pairing_id", pairing_id}};
    payload.update(extra);
    return {{"type", "pair_claim"}, {"payload", payload}};
  }
  static Json reject(const std::string& pairing_id) {
    return {{"type", "pair_reject"}, {"payload", {{"pairing_id", pairing_id}, {"reason", "mint_failed"}}}};
  }

  // Begins a pairing and has the relay announce `pairing_id` for it.
  RelayPairingRequest announced(const std::string& pairing_id) {
    RelayPairingRequest request = begin_relay_pairing(*context, sink, 120);
    drain();
    EXPECT_TRUE(offer(pending(request.request_id, pairing_id)));
    auto event = request.events.try_recv();
    EXPECT_TRUE(event && std::holds_alternative<PairPendingPayload>(*event));
    return request;
  }

  std::size_t devices() const { return context->store.lock()->devices.size(); }
  std::size_t waiters() const { return context->pending_relay_pairings.lock()->waiters.size(); }
  std::size_t pairing_ids() const { return context->pending_relay_pairings.lock()->pairing_ids.size(); }

  SharedPairingContext context;
  outbound::RelayOutbound sink;
  async::Receiver<outbound::WsMessage> sent;
};

TEST_F(RelayPairing, BeginRegistersAWaiterAndAsksTheRelayForACode) {
  RelayPairingRequest request = begin_relay_pairing(*context, sink, 120);
  EXPECT_TRUE(std::regex_match(request.request_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto envelopes = drain();
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].dump(), "{\"id\":\"" + request.request_id +
                                     "\",\"type\":\"pair_begin\",\"payload\":{\"machine_name\":" +
                                     Json(context->machine_name).dump() + ",\"ttl_s\":120}}");
  EXPECT_EQ(waiters(), 1u);
  EXPECT_FALSE(request.events.try_recv().has_value());
  drop_relay_pairing_waiter(*context, request.request_id);
  EXPECT_EQ(request.events.try_recv().error(), async::TryRecvError::closed);
}

TEST_F(RelayPairing, OnlyTheThreePairingTypesAreTaken) {
  RelayPairingRequest request = begin_relay_pairing(*context, sink, 120);
  drain();
  for (const char* type : {"Pair_pending", "pair_pendingx", "pair_claim ", "PAIR_EXPIRED", "client_message", "pair_begin"}) {
    Json envelope = pending(request.request_id, "p1");
    envelope["type"] = type;
    EXPECT_FALSE(offer(envelope)) << type;
  }
  EXPECT_FALSE(request.events.try_recv().has_value());
  EXPECT_EQ(pairing_ids(), 0u);
  EXPECT_TRUE(drain().empty());
}

TEST_F(RelayPairing, PendingReachesOnlyALiveRequestAndItsPayloadMustRead) {
  RelayPairingRequest request = begin_relay_pairing(*context, sink, 120);
  core::log::LogCapture log("debug");
  struct Case {
    const char* name;
    Json envelope;
    bool warned;
  };
  const std::string id = request.request_id;
  const std::vector<Case> ignored = {
      {"no waiter", pending("other-request", "p1"), false},
      {"no id", {{"type", "pair_pending"}, {"payload", {{"pairing_id", "p1"}, {"code", "1"}, {"expires_at", "x"}}}}, false},
      {"no payload", {{"id", id}, {"type", "pair_pending"}}, false},
      {"code missing", {{"id", id}, {"type", "pair_pending"}, {"payload", {{"pairing_id", "p1"}, {"expires_at", "x"}}}}, true},
      {"number code", {{"id", id}, {"type", "pair_pending"}, {"payload", {{"pairing_id", "p1"}, {"code", 5}, {"expires_at", "x"}}}}, true},
      {"array of two", {{"id", id}, {"type", "pair_pending"}, {"payload", {"p1", "123456"}}}, true},
      {"array of four", {{"id", id}, {"type", "pair_pending"}, {"payload", {"p1", "123456", "x", "y"}}}, true},
  };
  for (const Case& c : ignored) {
    log.clear();
    EXPECT_TRUE(offer(c.envelope)) << c.name;
    EXPECT_FALSE(request.events.try_recv().has_value()) << c.name;
    EXPECT_EQ(pairing_ids(), 0u) << c.name;
    EXPECT_EQ(log.contains("invalid pair_pending payload"), c.warned) << c.name;
  }

  // The array form of exactly three texts reads.
  EXPECT_TRUE(offer({{"id", id}, {"type", "pair_pending"}, {"payload", {"p9", "654321", "soon"}}}));
  auto event = request.events.try_recv();
  ASSERT_TRUE(event);
  const auto& p = std::get<PairPendingPayload>(*event);
  EXPECT_EQ(p.pairing_id, "p9");
  EXPECT_EQ(p.code, "654321");
  EXPECT_EQ(p.expires_at, "soon");  // passed on as written
  EXPECT_EQ(context->pending_relay_pairings.lock()->pairing_ids.at("p9"), id);
}

TEST_F(RelayPairing, AClaimOfAnAnnouncedPairingMintsAndAnswers) {
  RelayPairingRequest request = announced("p1");
  core::log::LogCapture log("trace");
  EXPECT_TRUE(offer(claim("p1", {{"device_name", " Pixel 8 "}, {"device_pubkey", "cHVia2V5"}})));

  auto envelopes = drain();
  ASSERT_EQ(envelopes.size(), 1u);
  const Json& accept = envelopes[0];
  EXPECT_EQ(accept["type"], "pair_accept");
  EXPECT_FALSE(accept.contains("id"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : accept["payload"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"pairing_id", "device_id", "device_credential", "daemon_id", "machine_name"}));
  EXPECT_EQ(accept["payload"]["pairing_id"], "p1");
  EXPECT_EQ(accept["payload"]["daemon_id"], "qv-daemon-1");
  EXPECT_EQ(accept["payload"]["machine_name"], context->machine_name);

  const std::string credential = accept["payload"]["device_credential"];
  {
    auto store = context->store.lock();
    ASSERT_EQ(store->devices.size(), 1u);
    const PairedDevice& device = store->devices[0];
    EXPECT_EQ(device.device_id, accept["payload"]["device_id"]);
    EXPECT_EQ(device.device_name, " Pixel 8 ");  // kept as the phone wrote it
    EXPECT_EQ(device.profile_type, ProfileType::Relay);
    EXPECT_EQ(device.device_pubkey, "cHVia2V5");
    EXPECT_EQ(find_device_by_credential(*store, credential), &store->devices[0]);
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find(credential), std::string::npos) << line;
      EXPECT_EQ(line.find(device.credential_salt), std::string::npos) << line;
      EXPECT_EQ(line.find(device.credential_hash), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(log.contains("minted relay pairing credential"));

  auto event = request.events.try_recv();
  ASSERT_TRUE(event);
  const auto& accepted = std::get<RelayPairingAccepted>(*event);
  EXPECT_EQ(accepted.device_name, " Pixel 8 ");
  EXPECT_EQ(accepted.machine_name, context->machine_name);
  // The stream ends right after the event; the request is gone.
  EXPECT_EQ(request.events.try_recv().error(), async::TryRecvError::closed);
  EXPECT_EQ(waiters(), 0u);
  EXPECT_EQ(pairing_ids(), 0u);
}

TEST_F(RelayPairing, DeviceNamesAndPayloadForms) {
  struct Case {
    const char* name;
    Json payload;  // the claim's payload, the pairing id "p1" filled in
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"blank name", {{"pairing_id", "p1"}, {"device_name", " \t "}}, "phone"},
      {"no name", {{"pairing_id", "p1"}}, "phone"},
      {"null name", {{"pairing_id", "p1"}, {"device_name", nullptr}}, "phone"},
      {"array of one", Json::array({"p1"}), "phone"},
      {"array with name", Json::array({"p1", "Tab"}), "Tab"},
      {"unknown key", {{"pairing_id", "p1"}, {"device_name", "Fold"}, {"extra", 1}}, "Fold"},
  };
  for (const Case& c : cases) {
    RelayPairingRequest request = announced("p1");
    const std::size_t before = devices();
    EXPECT_TRUE(offer({{"type", "pair_claim"}, {"payload", c.payload}})) << c.name;
    ASSERT_EQ(devices(), before + 1) << c.name;
    EXPECT_EQ(context->store.lock()->devices.back().device_name, c.stored) << c.name;
    EXPECT_EQ(drain().at(0)["type"], "pair_accept") << c.name;
  }
}

TEST_F(RelayPairing, UnreadableClaimsAreDroppedWithAWarning) {
  RelayPairingRequest request = announced("p1");
  core::log::LogCapture log("debug");
  const std::vector<Json> claims = {
      {{"type", "pair_claim"}, {"payload", Json::array()}},
      {{"type", "pair_claim"}, {"payload", {{"device_name", "x"}}}},
      {{"type", "pair_claim"}, {"payload", {{"pairing_id", 7}}}},
      {{"type", "pair_claim"}, {"payload", {"p1", "a", "b", "c"}}},
      {{"type", "pair_claim"}, {"payload", "p1"}},
  };
  for (const Json& c : claims) {
    log.clear();
    EXPECT_TRUE(offer(c)) << c.dump();
    EXPECT_TRUE(log.contains("invalid pair_claim payload")) << c.dump();
  }
  EXPECT_TRUE(offer({{"type", "pair_claim"}}));  // no payload: silently ignored
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(devices(), 0u);
  EXPECT_EQ(waiters(), 1u);  // still waiting for a real claim
}

// Only a pairing that a waiting `quillvane pair` asked for, and that was not
// yet claimed, expired or dropped, can add a device.
TEST_F(RelayPairing, ClaimsOfPairingsNobodyWaitsOnAreRejected) {
  struct Case {
    const char* name;
    std::function<std::string(RelayPairing&)> arrange;  // returns the pairing id to claim
  };
  const std::vector<Case> cases = {
      {"never issued", [](RelayPairing&) { return std::string("p-unknown"); }},
      {"claimed already",
       [](RelayPairing& t) {
         RelayPairingRequest r = t.announced("p1");
         EXPECT_TRUE(t.offer(claim("p1")));
         t.drain();
         return std::string("p1");
       }},
      {"second id of a claimed request",
       [](RelayPairing& t) {
         RelayPairingRequest r = t.announced("p1");
         EXPECT_TRUE(t.offer(pending(r.request_id, "p2")));
         EXPECT_TRUE(t.offer(claim("p1")));
         t.drain();
         return std::string("p2");
       }},
      {"tool dropped the pairing",
       [](RelayPairing& t) {
         RelayPairingRequest r = t.announced("p1");
         drop_relay_pairing_waiter(*t.context, r.request_id);
         return std::string("p1");
       }},
      {"tool gone, not yet dropped",
       [](RelayPairing& t) {
         RelayPairingRequest r = t.announced("p1");
         r.events.close();
         return std::string("p1");
       }},
      {"expired",
       [](RelayPairing& t) {
         RelayPairingRequest r = t.announced("p1");
         EXPECT_TRUE(t.offer({{"type", "pair_expired"}, {"payload", {{"pairing_id", "p1"}}}}));
         return std::string("p1");
       }},
  };
  for (const Case& c : cases) {
    const std::string pairing_id = c.arrange(*this);
    const std::size_t before = devices();
    const std::string store_before = testing::read_text(store_path());
    core::log::LogCapture log("debug");
    EXPECT_TRUE(offer(claim(pairing_id, {{"device_name", "intruder"}}))) << c.name;
    EXPECT_EQ(devices(), before) << c.name;
    EXPECT_EQ(testing::read_text(store_path()), store_before) << c.name;
    auto envelopes = drain();
    ASSERT_EQ(envelopes.size(), 1u) << c.name;
    EXPECT_EQ(envelopes[0], reject(pairing_id)) << c.name;
    std::size_t warnings = 0;
    for (const std::string& line : log.lines()) warnings += line.find("WARN") != std::string::npos;
    EXPECT_EQ(warnings, 1u) << c.name;
  }
}

TEST_F(RelayPairing, EitherOfTwoAnnouncedIdsCompletesTheRequest) {
  for (const char* claimed : {"p1", "p2"}) {
    RelayPairingRequest request = begin_relay_pairing(*context, sink, 120);
    EXPECT_TRUE(offer(pending(request.request_id, "p1", "111111")));
    EXPECT_TRUE(offer(pending(request.request_id, "p2", "222222")));
    EXPECT_EQ(std::get<PairPendingPayload>(*request.events.try_recv()).code, "111111");
    EXPECT_EQ(std::get<PairPendingPayload>(*request.events.try_recv()).code, "222222");
    drain();
    EXPECT_TRUE(offer(claim(claimed)));
    EXPECT_TRUE(std::holds_alternative<RelayPairingAccepted>(*request.events.try_recv())) << claimed;
    EXPECT_EQ(request.events.try_recv().error(), async::TryRecvError::closed);
    EXPECT_EQ(drain().at(0)["type"], "pair_accept");
    EXPECT_EQ(pairing_ids(), 0u);  // the other id goes with its request
  }
}

TEST_F(RelayPairing, AFailedMintRejectsAndKeepsThePairingWaiting) {
  RelayPairingRequest request = announced("p1");
  block_saves(store_path());
  core::log::LogCapture log("debug");
  EXPECT_TRUE(offer(claim("p1")));
  EXPECT_TRUE(log.contains("failed to mint relay credential"));
  EXPECT_EQ(drain(), std::vector<Json>{reject("p1")});
  EXPECT_EQ(devices(), 0u);
  EXPECT_FALSE(request.events.try_recv().has_value());  // not told, still waiting

  unblock_saves(store_path());
  EXPECT_TRUE(offer(claim("p1")));
  EXPECT_EQ(drain().at(0)["type"], "pair_accept");
  EXPECT_TRUE(std::holds_alternative<RelayPairingAccepted>(*request.events.try_recv()));
}

TEST_F(RelayPairing, ExpiryEndsTheRequestItNames) {
  struct Case {
    const char* name;
    std::function<Json(const std::string& request_id)> envelope;
    std::optional<std::string> reason;  // none: the request goes on
  };
  const std::vector<Case> cases = {
      {"id, no payload", [](const std::string& id) { return Json{{"id", id}, {"type", "pair_expired"}}; }, "expired"},
      {"pairing id and reason",
       [](const std::string&) {
         return Json{{"type", "pair_expired"}, {"payload", {{"pairing_id", "p1"}, {"reason", "ttl"}}}};
       },
       "ttl"},
      {"unreadable payload with id",
       [](const std::string& id) { return Json{{"id", id}, {"type", "pair_expired"}, {"payload", 42}}; }, "expired"},
      {"array form", [](const std::string&) { return Json{{"type", "pair_expired"}, {"payload", {"p1", "gone"}}}; },
       "gone"},
      {"unknown pairing id, no id",
       [](const std::string&) { return Json{{"type", "pair_expired"}, {"payload", {{"pairing_id", "p-x"}}}}; },
       std::nullopt},
      {"other request's id",
       [](const std::string&) { return Json{{"id", "other"}, {"type", "pair_expired"}}; }, std::nullopt},
  };
  for (const Case& c : cases) {
    RelayPairingRequest request = announced("p1");
    EXPECT_TRUE(offer(c.envelope(request.request_id))) << c.name;
    auto event = request.events.try_recv();
    if (!c.reason) {
      EXPECT_EQ(event.error(), async::TryRecvError::empty) << c.name;
      EXPECT_EQ(waiters(), 1u) << c.name;
      drop_relay_pairing_waiter(*context, request.request_id);
      continue;
    }
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(std::get<RelayPairingExpired>(*event).reason, *c.reason) << c.name;
    EXPECT_EQ(request.events.try_recv().error(), async::TryRecvError::closed) << c.name;
    EXPECT_EQ(waiters(), 0u) << c.name;
    EXPECT_EQ(pairing_ids(), 0u) << c.name;
  }
  EXPECT_TRUE(drain().empty());  // the relay is never answered
}

// A claim of an id no relay ever announced finds nothing, even while
// another pairing waits: that pairing is neither taken nor used up.
TEST_F(RelayPairing, AnUnknownIdDoesNotReachTheWaitingPairing) {
  RelayPairingRequest request = announced("p1");
  const std::string store_before = testing::read_text(store_path());
  EXPECT_TRUE(offer(claim("p-never-issued", {{"device_name", "intruder"}})));
  EXPECT_EQ(drain(), std::vector<Json>{reject("p-never-issued")});
  EXPECT_EQ(devices(), 0u);
  EXPECT_EQ(testing::read_text(store_path()), store_before);
  EXPECT_FALSE(request.events.try_recv().has_value());
  EXPECT_EQ(waiters(), 1u);
  EXPECT_EQ(pairing_ids(), 1u);

  // Its own id still completes it.
  EXPECT_TRUE(offer(claim("p1", {{"device_name", "Pixel"}})));
  EXPECT_EQ(drain().at(0)["type"], "pair_accept");
  auto event = request.events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<RelayPairingAccepted>(*event).device_name, "Pixel");
  EXPECT_EQ(devices(), 1u);
}

}  // namespace
}  // namespace qv::pairing
