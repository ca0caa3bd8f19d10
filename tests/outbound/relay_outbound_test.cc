// The outbound sink: plugging, counting what is dropped, sealing, the
// envelopes of client messages and their notification hints, and order.
#include "outbound/relay_outbound.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "outbound/daemon_message.h"
#include "outbound/sink_fixture.h"

namespace qv::outbound {
namespace {

using json::Json;
using testing::PluggedSink;

TEST(DaemonMessage, PermissionRequestEnvelopeIsExact) {
  PluggedSink p;
  Json payload = Json::parse(
      R"({"request_id":"perm-1","session_id":"s1","description":"Agent requested permission",)"
      R"("details":{"sessionId":"a1","toolCall":{"toolCallId":"call-1"},"options":[]},"t":"permission_request"})");
  send_daemon_message(*p.sink, {"c1"}, payload);
  auto sent = p.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, WsKind::Text);
  EXPECT_EQ(sent[0].data,
            R"({"type":"daemon_message","target_client_id":"c1","payload":{"request_id":"perm-1","session_id":"s1",)"
            R"("description":"Agent requested permission","details":{"sessionId":"a1","toolCall":{"toolCallId":)"
            R"("call-1"},"options":[]},"t":"permission_request"},"notify":{"kind":"permission","session_id":"s1"}})");
}

TEST(DaemonMessage, EmptyTargetIsKept) {
  EXPECT_EQ(daemon_message_text("", Json::parse(R"({"t":"x"})")),
            R"({"type":"daemon_message","target_client_id":"","payload":{"t":"x"}})");
}

TEST(DaemonMessage, ErrorMessageWithAndWithoutSession) {
  PluggedSink p;
  send_error_message(*p.sink, {"c1"}, "s1", "m");
  send_error_message(*p.sink, {"c1"}, std::nullopt, "m");
  auto sent = p.drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data,
            R"({"type":"daemon_message","target_client_id":"c1","payload":{"t":"error","session_id":"s1","message":"m"},"notify":{"kind":"error","session_id":"s1"}})");
  EXPECT_EQ(sent[1].data, R"({"type":"daemon_message","target_client_id":"c1","payload":{"t":"error","message":"m"}})");
}

// The writer notes where target and payload stand, exactly as written, so a
// seal can take them from there; a target written with escapes gets no notes.
TEST(DaemonMessage, TheLayoutNamesTheTargetAndThePayloadAsWritten) {
  struct Case {
    std::string target;
    Json payload;
    bool laid_out;
    bool handshake_reply;
  };
  const std::vector<Case> cases = {
      {"c1", Json::parse(R"({"t":"chunk","text":"a\"b\u0001"})"), true, false},
      {"c1", Json::parse(R"({"t":"error","session_id":"s1","message":"m"})"), true, false},  // with a hint
      {"", Json::parse(R"({"t":"x"})"), true, false},
      {"c1", Json::parse(R"({"t":"e2ee_hs2","eph_pub":"k","confirm":"c"})"), true, true},
      {"c1", Json::parse(R"({"reason":"r","t":"e2ee_error"})"), true, true},
      {"c1", Json::parse(R"([1,2])"), true, false},
      {"c\"1", Json::parse(R"({"t":"x"})"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    const WsMessage m = daemon_message({c.target, 7}, c.payload);
    EXPECT_EQ(m.admission, 7u);
    EXPECT_EQ(m.data, daemon_message_text(c.target, c.payload));
    ASSERT_EQ(m.layout.has_value(), c.laid_out);
    if (!m.layout) continue;
    EXPECT_EQ(m.data.substr(kDaemonMessageStart.size(), m.layout->target_size), c.target);
    const Json read = Json::parse(m.data);
    EXPECT_EQ(m.data.substr(m.layout->payload_at, m.layout->payload_size), read["payload"].dump());
    EXPECT_EQ(m.layout->handshake_reply, c.handshake_reply);
  }
}

TEST(RelayOutbound, DropsBeforeThePlugAndReportsOnceAtReplug) {
  core::log::LogCapture logs("debug");
  RelayOutbound sink;
  EXPECT_FALSE(relay_outbound_is_connected(sink));
  send_outbound_message(sink, text_message("a"));
  EXPECT_EQ(sink.dropped(), 1u);

  auto [tx, rx] = async::make_channel<WsMessage>();
  replug_relay_outbound(sink, std::move(tx));
  EXPECT_TRUE(relay_outbound_is_connected(sink));
  EXPECT_EQ(sink.dropped(), 0u);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.contains("relay outbound replugged; frames dropped while disconnected"));
  EXPECT_TRUE(logs.contains("dropped=1"));
  EXPECT_EQ(rx.size(), 0u);  // nothing is queued for later

  auto [tx2, rx2] = async::make_channel<WsMessage>();
  replug_relay_outbound(sink, std::move(tx2));
  EXPECT_EQ(logs.lines().size(), 1u);  // nothing dropped: nothing said
}

TEST(RelayOutbound, ReceiverGoneUnplugsAtTheNextSend) {
  RelayOutbound sink;
  auto [tx, rx] = async::make_channel<WsMessage>();
  replug_relay_outbound(sink, std::move(tx));
  rx.close();
  // Nothing has noticed yet.
  EXPECT_TRUE(relay_outbound_is_connected(sink));
  send_outbound_message(sink, text_message("a"));
  EXPECT_EQ(sink.dropped(), 1u);
  EXPECT_FALSE(relay_outbound_is_connected(sink));
  send_outbound_message(sink, text_message("b"));
  EXPECT_EQ(sink.dropped(), 2u);
}

TEST(RelayOutbound, UnplugKeepsTheCountAndEndsTheChannel) {
  RelayOutbound sink;
  send_outbound_message(sink, text_message("a"));
  auto [tx, rx] = async::make_channel<WsMessage>();
  replug_relay_outbound(sink, std::move(tx));
  send_outbound_message(sink, text_message("b"));
  unplug_relay_outbound(sink);
  EXPECT_FALSE(relay_outbound_is_connected(sink));
  send_outbound_message(sink, text_message("c"));
  EXPECT_EQ(sink.dropped(), 1u);
  EXPECT_EQ(rx.try_recv()->data, "b");
  EXPECT_EQ(rx.try_recv().error(), async::TryRecvError::closed);
}

// Seals text for client "c2" only, as the channel table does for a client
// with an established channel.
class StandInSealer : public E2eeSealer {
 public:
  WsMessage seal_for_e2ee_client(WsMessage message) override {
    ++calls;
    if (message.kind != WsKind::Text) return message;
    auto target = Json::parse(message.data).value("target_client_id", "");
    if (target != "c2") return message;
    return text_message("sealed#" + std::to_string(++sealed) + ":" + message.data);
  }
  int calls = 0;
  int sealed = 0;
};

TEST(RelayOutbound, SealsThroughTheHookOnlyWhenPlugged) {
  auto sealer = std::make_shared<StandInSealer>();
  RelayOutbound sink;
  set_outbound_e2ee_channels(sink, sealer);
  send_daemon_message(sink, {"c2"}, Json::parse(R"({"t":"x"})"));
  EXPECT_EQ(sealer->calls, 0);  // a dropped message is not sealed

  auto [tx, rx] = async::make_channel<WsMessage>();
  replug_relay_outbound(sink, std::move(tx));
  send_daemon_message(sink, {"c1"}, Json::parse(R"({"t":"x"})"));
  send_daemon_message(sink, {"c2"}, Json::parse(R"({"t":"y"})"));
  send_outbound_message(sink, binary_message(std::string("QVH1\x01", 5)));
  send_daemon_message(sink, {"c2"}, Json::parse(R"({"t":"z"})"));
  EXPECT_EQ(sealer->calls, 4);
  EXPECT_EQ(rx.try_recv()->data, R"({"type":"daemon_message","target_client_id":"c1","payload":{"t":"x"}})");
  EXPECT_EQ(rx.try_recv()->data,
            R"(sealed#1:{"type":"daemon_message","target_client_id":"c2","payload":{"t":"y"}})");
  auto binary = rx.try_recv();
  EXPECT_EQ(binary->kind, WsKind::Binary);
  EXPECT_EQ(binary->data.size(), 5u);
  EXPECT_EQ(rx.try_recv()->data,
            R"(sealed#2:{"type":"daemon_message","target_client_id":"c2","payload":{"t":"z"}})");
}

// A message the hook withholds never reaches the connection, spends no room
// in its backlog, and is counted apart from the connection's losses.
TEST(RelayOutbound, AWithheldMessageIsCountedApart) {
  struct RefusingHook : E2eeSealer {
    WsMessage seal_for_e2ee_client(WsMessage m) override { return m; }
    std::optional<WsMessage> prepare(WsMessage m) override {
      if (m.data.find("\"stranger\"") != std::string::npos) return std::nullopt;
      return m;
    }
  };
  RelayOutbound sink;
  set_outbound_e2ee_channels(sink, std::make_shared<RefusingHook>());
  auto backlog = std::make_shared<OutboundBacklog>(1 << 20, nullptr);
  auto [tx, rx] = async::make_channel<WsMessage>();
  replug_relay_outbound(sink, std::move(tx), {.backlog = backlog});
  send_daemon_message(sink, {"stranger"}, Json::parse(R"({"t":"a"})"));
  send_daemon_message(sink, {"c1"}, Json::parse(R"({"t":"b"})"));
  EXPECT_EQ(sink.withheld(), 1u);
  EXPECT_EQ(sink.dropped(), 0u);
  EXPECT_EQ(backlog->messages(), 1u);
  EXPECT_EQ(rx.try_recv()->data, R"({"type":"daemon_message","target_client_id":"c1","payload":{"t":"b"}})");
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(relay_outbound_is_connected(sink));
}

// A connection that takes nothing (a relay that stops reading) fills its
// backlog up to the cap; the message past it gives the connection up, and it
// and the queue count as dropped.
TEST(RelayOutbound, PastTheBacklogCapTheConnectionIsGivenUp) {
  int overflows = 0;
  auto backlog = std::make_shared<OutboundBacklog>(1000, [&] { ++overflows; });
  RelayOutbound sink;
  auto [tx, rx] = async::make_channel<WsMessage>();
  replug_relay_outbound(sink, std::move(tx), {.backlog = backlog});
  const std::string hundred(100, 'x');
  for (int i = 0; i < 10; ++i) send_outbound_message(sink, text_message(hundred));
  EXPECT_EQ(backlog->bytes(), 1000u);
  EXPECT_TRUE(relay_outbound_is_connected(sink));
  // The writer takes one: room for one more.
  ASSERT_TRUE(rx.try_recv());
  backlog->taken(100);
  send_outbound_message(sink, text_message(hundred));
  EXPECT_EQ(sink.dropped(), 0u);
  EXPECT_EQ(overflows, 0);

  send_outbound_message(sink, text_message("y"));
  EXPECT_EQ(overflows, 1);
  EXPECT_FALSE(relay_outbound_is_connected(sink));
  EXPECT_EQ(sink.dropped(), 11u);  // the ten still queued and the one refused
  send_outbound_message(sink, text_message("z"));
  EXPECT_EQ(sink.dropped(), 12u);
  EXPECT_EQ(overflows, 1);

  // A message larger than the cap still leaves when nothing waits.
  auto roomy = std::make_shared<OutboundBacklog>(10, nullptr);
  auto [tx2, rx2] = async::make_channel<WsMessage>();
  replug_relay_outbound(sink, std::move(tx2), {.backlog = roomy});
  send_outbound_message(sink, text_message(hundred));
  EXPECT_TRUE(relay_outbound_is_connected(sink));
  EXPECT_EQ(rx2.size(), 1u);
}

TEST(RelayOutbound, EightProducersKeepTheirOrder) {
  constexpr int kProducers = 8;
  constexpr int kEach = 2000;
  core::log::LogCapture logs("debug");
  auto sink = std::make_shared<RelayOutbound>();
  auto [tx, rx] = async::make_channel<WsMessage>();

  // The first half of each producer's messages goes out while nothing is
  // plugged; the sink is plugged once every producer is half-way.
  std::atomic<int> halfway{0};
  std::atomic<bool> plugged{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        if (i == kEach / 2) {
          ++halfway;
          while (!plugged.load()) std::this_thread::yield();
        }
        Json payload = Json::object();
        payload["p"] = p;
        payload["i"] = i;
        send_daemon_message(*sink, {std::string("c").append(std::to_string(p))}, std::move(payload));
      }
    });
  }
  while (halfway.load() != kProducers) std::this_thread::yield();
  EXPECT_EQ(sink->dropped(), std::uint64_t{kProducers * kEach / 2});
  replug_relay_outbound(*sink, std::move(tx));
  plugged = true;
  for (auto& t : producers) t.join();

  std::vector<int> next(kProducers, kEach / 2);
  std::size_t received = 0;
  while (auto m = rx.try_recv()) {
    Json env = Json::parse(m->data);
    int p = env["payload"]["p"].get<int>();
    EXPECT_EQ(env["target_client_id"], std::string("c").append(std::to_string(p)));
    EXPECT_EQ(env["payload"]["i"].get<int>(), next[p]) << "producer " << p;
    next[p] = env["payload"]["i"].get<int>() + 1;
    ++received;
  }
  EXPECT_EQ(received, std::size_t{kProducers * kEach / 2});
  EXPECT_EQ(sink->dropped(), 0u);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.contains("dropped=" + std::to_string(kProducers * kEach / 2)));
}

}  // namespace
}  // namespace qv::outbound
