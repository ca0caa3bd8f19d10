// Routing the outbound sink's messages to local connections: the payload
// alone to its target, messages without a target only to plaintext
// connections, a "close_client" as a close after what was queued before it,
// binary history frames byte for byte, and everything else dropped.
#include <gtest/gtest.h>

#include <variant>

#include "async/runtime.h"
#include "core/bytes.h"
#include "local/local_clients.h"
#include "records/binary_history.h"

namespace qv::local {
namespace {

struct Phone {
  async::Receiver<LocalOutgoing> inbox;

  // Everything queued so far, texts as they are, binaries prefixed "bin:",
  // closes as "close:{code}:{reason}".
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto next = inbox.try_recv()) {
      if (auto* close = std::get_if<LocalClose>(&*next)) {
        out.push_back("close:" + std::to_string(close->code) + ":" + close->reason);
      } else {
        const auto& message = std::get<outbound::WsMessage>(*next);
        out.push_back((message.kind == outbound::WsKind::Binary ? "bin:" : "") + message.data);
      }
    }
    return out;
  }
};

class LocalRouting : public ::testing::Test {
 protected:
  Phone connect(const std::string& id, bool plaintext) {
    auto [tx, rx] = async::make_channel<LocalOutgoing>();
    register_local_client(registry, id, std::move(tx), plaintext);
    return Phone{std::move(rx)};
  }
  void route(std::string text) { route_local_outbound(registry, outbound::text_message(std::move(text))); }

  LocalClientRegistry registry;
};

using Texts = std::vector<std::string>;

TEST_F(LocalRouting, AMessageReachesItsTargetAsItsPayloadAloneInInsertionOrder) {
  auto a = connect("a", true);
  auto b = connect("b", true);
  route(R"({"type":"daemon_message","target_client_id":"a","payload":{"t":"x","z":1,"a":[2]},"notify":{"kind":"error","session_id":"s"}})");
  EXPECT_EQ(a.drain(), Texts{R"({"t":"x","z":1,"a":[2]})"});
  EXPECT_EQ(b.drain(), Texts{});
}

TEST_F(LocalRouting, AMessageWithoutATargetReachesOnlyPlaintextConnections) {
  auto plain = connect("plain", true);
  auto provisional = connect("provisional", false);
  route(R"({"type":"daemon_message","payload":{"t":"broadcast"}})");
  route(R"({"type":"daemon_message","target_client_id":7,"payload":{"t":"numeric target"}})");
  EXPECT_EQ(plain.drain(), (Texts{R"({"t":"broadcast"})", R"({"t":"numeric target"})"}));
  EXPECT_EQ(provisional.drain(), Texts{});
}

TEST_F(LocalRouting, WhatIsNotADeliverableMessageIsDropped) {
  auto a = connect("a", true);
  const std::string dropped[] = {
      "not json",
      R"(["daemon_message"])",
      R"({"type":"daemon_message","target_client_id":"a"})",
      R"({"type":"daemon_message","target_client_id":"gone","payload":{"t":"x"}})",
      R"({"type":"client_authed","target_client_id":"a","payload":{"t":"x"}})",
      R"({"type":"rest_response","payload":{"t":"x"}})",
      R"({"type":"close_client","payload":{"reason":"no target"}})",
  };
  for (const auto& text : dropped) route(text);
  route_local_outbound(registry, outbound::ping_message());
  EXPECT_EQ(a.drain(), Texts{});
}

TEST_F(LocalRouting, CloseClientClosesItsTargetAfterWhatWasQueuedBeforeIt) {
  auto a = connect("a", false);
  auto b = connect("b", true);
  route(R"({"type":"daemon_message","target_client_id":"a","payload":{"t":"error","code":"unauthorized"}})");
  route(R"({"type":"close_client","target_client_id":"a","payload":{"reason":"unauthorized"}})");
  EXPECT_EQ(a.drain(), (Texts{R"({"t":"error","code":"unauthorized"})", "close:4000:unauthorized"}));
  EXPECT_EQ(b.drain(), Texts{});
}

TEST_F(LocalRouting, BinaryFramesGoByteForByteToTheTargetInTheirMetadata) {
  auto a = connect("a", true);
  auto b = connect("b", true);
  const auto frame = records::build_binary_history_frame(
      R"({"type":"e2ee_enc","target_client_id":"b"})", core::as_bytes(std::string("\x00\x01sealed", 8)));
  const std::string bytes(core::as_chars(frame));
  route_local_outbound(registry, outbound::binary_message(bytes));
  route_local_outbound(registry, outbound::binary_message("QVH1\x01\x00\x00\x00"));  // 8 bytes
  route_local_outbound(registry, outbound::binary_message("XXXX\x01\x00\x00\x00\x00"));
  EXPECT_EQ(a.drain(), Texts{});
  EXPECT_EQ(b.drain(), Texts{"bin:" + bytes});
}

TEST_F(LocalRouting, AnUnregisteredOrReplacedConnectionGetsNothingMore) {
  auto first = connect("a", true);
  auto second = connect("a", true);  // replaces the first sender
  route(R"({"type":"daemon_message","target_client_id":"a","payload":1})");
  EXPECT_EQ(second.drain(), Texts{"1"});
  EXPECT_EQ(first.inbox.try_recv().error(), async::TryRecvError::closed);
  unregister_local_client(registry, "a");
  route(R"({"type":"daemon_message","target_client_id":"a","payload":2})");
  EXPECT_EQ(second.inbox.try_recv().error(), async::TryRecvError::closed);
  EXPECT_EQ(local_client_count(registry), 0u);
}

TEST_F(LocalRouting, BurstsKeepTheirOrderPerPhone) {
  auto a = connect("a", true);
  auto b = connect("b", true);
  Texts want_a, want_b;
  for (int i = 0; i < 100; ++i) {
    const std::string id = i % 3 ? "a" : "b";
    route(R"({"type":"daemon_message","target_client_id":")" + id + R"(","payload":)" + std::to_string(i) + "}");
    (id == "a" ? want_a : want_b).push_back(std::to_string(i));
  }
  EXPECT_EQ(a.drain(), want_a);
  EXPECT_EQ(b.drain(), want_b);
}

TEST_F(LocalRouting, ABatchKeepsEachPhonesOrderAroundBroadcastsAndCloses) {
  auto a = connect("a", true);
  auto b = connect("b", true);
  auto provisional = connect("p", false);
  auto message = [](std::string target, std::string payload) {
    return outbound::text_message(R"({"type":"daemon_message")" +
                                  (target.empty() ? "" : R"(,"target_client_id":")" + target + "\"") +
                                  R"(,"payload":)" + payload + "}");
  };
  std::vector<outbound::WsMessage> batch = {
      message("b", "1"),
      message("a", "2"),
      message("p", "3"),
      message("b", "4"),
      message("", "5"),
      message("a", "6"),
      outbound::text_message("not json"),
      message("gone", "7"),
      message("b", "8"),
      outbound::text_message(R"({"type":"close_client","target_client_id":"a","payload":{"reason":"bye"}})"),
      message("p", "9"),
  };
  route_local_outbound_batch(registry, batch);
  EXPECT_EQ(a.drain(), (Texts{"2", "5", "6", "close:4000:bye"}));
  EXPECT_EQ(b.drain(), (Texts{"1", "4", "5", "8"}));
  EXPECT_EQ(provisional.drain(), (Texts{"3", "9"}));
}

// The router asks the sink's check as it takes each message: one let out to
// a client connection that has ended since reaches no connection.
TEST(LocalRouter, RoutesNothingTheDeliveryCheckRefuses) {
  struct EndedAdmissionOne : outbound::E2eeSealer {
    outbound::WsMessage seal_for_e2ee_client(outbound::WsMessage m) override { return m; }
    bool still_deliverable(const outbound::WsMessage& m) const override { return m.delivery->to.admission != 1; }
  };
  auto registry = std::make_shared<LocalClientRegistry>();
  auto [phone_tx, phone_rx] = async::make_channel<LocalOutgoing>();
  register_local_client(*registry, "a", std::move(phone_tx), true);
  Phone a{std::move(phone_rx)};
  const auto message = [](std::optional<std::uint64_t> admission, const std::string& payload) {
    outbound::WsMessage m =
        outbound::text_message(R"({"type":"daemon_message","target_client_id":"a","payload":)" + payload + "}");
    if (admission) m.delivery = outbound::Delivery{{"a", *admission}, 0};
    return m;
  };
  async::Runtime rt;
  auto [tx, rx] = async::make_channel<outbound::WsMessage>();
  tx.send(message(1, "1"));
  tx.send(message(2, "2"));
  tx.send(message(std::nullopt, "3"));
  tx = async::Sender<outbound::WsMessage>();  // the channel closes: the router ends after these
  rt.block_on(run_local_outbound_router(std::move(rx), registry,
                                        outbound::DeliveryCheck(std::make_shared<EndedAdmissionOne>())));
  EXPECT_EQ(a.drain(), (Texts{"2", "3"}));
}

}  // namespace
}  // namespace qv::local
