#include "e2ee/channel_sealer.h"

#include <gtest/gtest.h>

#include "async/channel.h"
#include "core/log_capture.h"
#include "core/random.h"
#include "e2ee_fixture.h"
#include "json/reader.h"
#include "json/writer.h"
#include "outbound/client_senders.h"
#include "outbound/daemon_message.h"
#include "protocol/daemon_message.h"
#include "records/binary_history.h"

namespace qv::e2ee {
namespace {

using outbound::WsKind;
using outbound::WsMessage;

struct Channel {
  pairing::E2eeKeyState phone;  // the device's view: send = the daemon's recv_key and so on
};

class SealerTest : public ::testing::Test {
 protected:
  SealerTest() {
    // Another client holds a channel throughout.
    add_channel("other");
  }

  // Registers a channel and returns the device's keys for it.
  testing::DeviceKeys add_channel(const std::string& client_id) {
    testing::DeviceKeys keys;
    keys.daemon_to_device_key = core::SecretKey(core::random_array<32>());
    keys.device_to_daemon_key = core::SecretKey(core::random_array<32>());
    pairing::register_e2ee_channel(*table, client_id, "device-" + client_id,
                                   pairing::E2eeKeyState{.send_key = keys.daemon_to_device_key,
                                                         .recv_key = keys.device_to_daemon_key});
    return keys;
  }

  WsMessage seal(const std::string& text) { return seal_for_e2ee_client(outbound::text_message(text), *table); }

  // The sink decides through the pairing context; the sealing itself reads its channel table.
  std::shared_ptr<pairing::PairingContext> pairing =
      std::make_shared<pairing::PairingContext>("qv-test", "test", pairing::PairingStore{"/nonexistent/pairings.json", {}});
  pairing::SharedE2eeChannelTable table = pairing->e2ee_channels;
};

std::string envelope(const std::string& client, const json::Json& payload) {
  return outbound::daemon_message_text(client, payload);
}

std::string frame_text(std::string_view metadata, std::string_view body) {
  return core::to_string(records::build_binary_history_frame(metadata, core::as_bytes(body)));
}

TEST_F(SealerTest, MessagesThatDoNotQualifyLeaveByteForByte) {
  testing::DeviceKeys keys = add_channel("c1");
  const json::Json auth_ok = protocol::serialize_daemon_to_client(protocol::to_client::AuthOk{});
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"client without a channel", envelope("c2", auth_ok)},
      {"e2ee_hs2", envelope("c1", json::Json::parse(R"({"t":"e2ee_hs2","eph_pub":"x","confirm":"y"})"))},
      {"e2ee_error", envelope("c1", json::Json::parse(R"({"t":"e2ee_error","reason":"decrypt_failed"})"))},
      {"close_client", R"({"type":"close_client","target_client_id":"c1","payload":{"reason":"unauthorized"}})"},
      {"client_authed", R"({"type":"client_authed","payload":{"client_id":"c1","device_id":"d"}})"},
      {"rest_response", R"({"id":"r1","type":"rest_response","target_client_id":"c1","payload":{"status":200}})"},
      {"push_register", R"({"type":"push_register","payload":{"device_id":"d","token":"t","platform":"ios"}})"},
      {"no payload", R"({"type":"daemon_message","target_client_id":"c1"})"},
      {"target not a string", R"({"type":"daemon_message","target_client_id":7,"payload":{"t":"auth_ok"}})"},
      {"not JSON", R"({"type":"daemon_message","target_client_id":"c1","payload":)"},
      {"not an object", R"(["daemon_message","c1"])"},
      {"white space before the members", R"( {"type":"daemon_message","target_client_id":"c9","payload":{}})"},
  };
  for (const auto& [name, text] : texts) {
    WsMessage out = seal(text);
    EXPECT_EQ(out.kind, WsKind::Text) << name;
    EXPECT_EQ(out.data, text) << name;
  }
  std::lock_guard lock(pairing::find_e2ee_channel(*table, "c1")->mutex);
  EXPECT_EQ(pairing::find_e2ee_channel(*table, "c1")->state.send_counter, 0u) << "no counter spent";
}

// The relay's own envelopes say so, and leave as they are without being
// read (a REST reply may be megabytes): even one whose text would read as a
// message for a client with a channel is neither sealed nor held to an
// admission. The daemon's senders of such envelopes mark them.
TEST_F(SealerTest, TheRelaysOwnEnvelopesLeaveUnread) {
  add_channel("c1");
  const std::string text = envelope("c1", json::Json{{"t", "x"}});
  auto out = prepare_for_e2ee_client(outbound::relay_envelope_message(text), *pairing);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, text);
  EXPECT_FALSE(out->delivery);
  EXPECT_EQ(seal_for_e2ee_client(outbound::relay_envelope_message(text), *table).data, text);
  {
    std::lock_guard lock(pairing::find_e2ee_channel(*table, "c1")->mutex);
    EXPECT_EQ(pairing::find_e2ee_channel(*table, "c1")->state.send_counter, 0u) << "no counter spent";
  }

  outbound::RelayOutbound sink;
  auto [tx, rx] = async::make_channel<WsMessage>();
  replug_relay_outbound(sink, std::move(tx));
  outbound::send_close_client(sink, "c1", "unauthorized");
  outbound::send_relay_control(sink, "push_unregister", json::Json{{"device_id", "d"}});
  for (int i = 0; i < 2; ++i) {
    auto sent = rx.try_recv();
    ASSERT_TRUE(sent) << i;
    EXPECT_TRUE(sent->relay_envelope) << sent->data;
  }
}

TEST_F(SealerTest, NothingIsReadWhileNoClientHasAChannel) {
  pairing::E2eeChannelTable empty;
  for (const std::string& text : {std::string("not json at all"), envelope("c1", json::Json::object({{"t", "x"}}))}) {
    EXPECT_EQ(seal_for_e2ee_client(outbound::text_message(text), empty).data, text);
  }
  const std::string frame = frame_text(R"({"target_client_id":"c1"})", "body");
  WsMessage out = seal_for_e2ee_client(outbound::binary_message(frame), empty);
  EXPECT_EQ(out.kind, WsKind::Binary);
  EXPECT_EQ(out.data, frame);
}

TEST_F(SealerTest, SealsThePayloadInPlaceAndKeepsTheRestReadable) {
  testing::DeviceKeys keys = add_channel("c1");
  const json::Json payload = json::Json::parse(
      R"({"t":"permission_request","session_id":"s1","text":"é \u0001 \"quoted\"","n":[1,2.5,null]})");
  const std::string text = envelope("c1", payload);
  ASSERT_NE(text.find("\"notify\""), std::string::npos) << "the hint comes along";

  WsMessage out = seal(text);
  ASSERT_EQ(out.kind, WsKind::Text);
  json::Json sealed = json::parse(out.data).value();
  std::vector<std::string> keys_in_order;
  for (auto it = sealed.begin(); it != sealed.end(); ++it) keys_in_order.push_back(it.key());
  EXPECT_EQ(keys_in_order, (std::vector<std::string>{"type", "target_client_id", "payload", "notify"}));
  EXPECT_EQ(sealed["type"], "daemon_message");
  EXPECT_EQ(sealed["target_client_id"], "c1");
  EXPECT_EQ(sealed["notify"], json::parse(text).value()["notify"]);
  const json::Json& enc = sealed["payload"];
  EXPECT_EQ(json::dump(enc).substr(0, 19), R"({"t":"enc","n":1,"c)");
  EXPECT_EQ(enc["n"], 1);
  // Opens to exactly the compact payload that would have gone unsealed.
  EXPECT_EQ(testing::device_open(keys, enc), json::dump(payload));
  EXPECT_EQ(out.data.find("permission_request"), std::string::npos);
}

// The daemon's own envelopes note where their payload stands: it is sealed
// from there, and the result is the one a full reading would give.
TEST_F(SealerTest, ALaidOutEnvelopeIsSealedWhereItStands) {
  const json::Json payloads[] = {
      json::Json::parse(R"({"t":"permission_request","session_id":"s1","text":"é \u0001 \"q\"","n":[1,2.5,null]})"),
      json::Json::parse(R"({"t":"chunk","text":""})"),
      json::Json::parse(R"([])"),
  };
  for (const json::Json& payload : payloads) {
    SCOPED_TRACE(payload.dump());
    testing::DeviceKeys laid_keys = add_channel("laid");
    testing::DeviceKeys read_keys = add_channel("read");
    WsMessage laid = seal_for_e2ee_client(outbound::daemon_message({"laid"}, payload), *table);
    WsMessage read = seal(envelope("read", payload));
    EXPECT_FALSE(laid.layout) << "the notes describe the text before the seal";
    json::Json a = json::parse(laid.data).value();
    json::Json b = json::parse(read.data).value();
    EXPECT_EQ(testing::device_open(laid_keys, a["payload"]), json::dump(payload));
    EXPECT_EQ(testing::device_open(read_keys, b["payload"]), json::dump(payload));
    // Everything but the target and the ciphertext reads the same.
    a["target_client_id"] = b["target_client_id"];
    a["payload"]["c"] = b["payload"]["c"];
    EXPECT_EQ(json::dump(a), json::dump(b));
    EXPECT_EQ(laid.data.size(), read.data.size());
  }
  // A laid-out handshake reply leaves byte for byte.
  add_channel("c1");
  const WsMessage hs2 = outbound::daemon_message({"c1"}, json::Json::parse(R"({"t":"e2ee_hs2","eph_pub":"x","confirm":"y"})"));
  EXPECT_EQ(seal_for_e2ee_client(hs2, *table).data, hs2.data);
}

TEST_F(SealerTest, EnvelopesInAnotherLayoutAreSealedToo) {
  testing::DeviceKeys keys = add_channel("c\"1");
  // Members in another order, an escaped id, white space between tokens.
  const std::string text = R"({ "id" : "x", "payload" : {"t" : "auth_ok"}, "type":"daemon_message", "target_client_id":"c\"1", "extra":[1] })";
  WsMessage out = seal(text);
  json::Json sealed = json::parse(out.data).value();
  EXPECT_EQ(out.data.substr(0, 24), R"({"id":"x","payload":{"t")");
  EXPECT_EQ(sealed["extra"], json::Json::array({1}));
  EXPECT_EQ(testing::device_open(keys, sealed["payload"]), R"({"t":"auth_ok"})");
}

TEST_F(SealerTest, JsonAndBinaryFramesShareOneCounter) {
  testing::DeviceKeys keys = add_channel("c1");
  for (int i = 1; i <= 2; ++i) {
    json::Json enc = json::parse(seal(envelope("c1", json::Json::object({{"t", "chunk"}, {"i", i}}))).data).value()["payload"];
    EXPECT_EQ(enc["n"], i);
    EXPECT_EQ(testing::device_open(keys, enc), R"({"t":"chunk","i":)" + std::to_string(i) + "}");
  }
  const std::string frame =
      frame_text(R"({"type":"binary_history","target_client_id":"c1","session_id":"s"})", std::string(5000, 'h'));
  WsMessage out = seal_for_e2ee_client(outbound::binary_message(frame), *table);
  ASSERT_EQ(out.kind, WsKind::Binary);
  auto decoded = records::decode_binary_history_frame(core::as_bytes(out.data)).value();
  const std::string metadata = R"({"type":"e2ee_enc","target_client_id":"c1","n":3})";
  EXPECT_EQ(json::dump(decoded.metadata), metadata);
  EXPECT_EQ(out.data.substr(records::kFrameHeaderBytes, metadata.size()), metadata);
  core::Bytes aad(kBinaryFrameAadPrefix.begin(), kBinaryFrameAadPrefix.end());
  aad.insert(aad.end(), metadata.begin(), metadata.end());
  auto body = core::as_bytes(out.data).subspan(decoded.body_offset);
  auto opened = core::chacha20poly1305_open(keys.daemon_to_device_key, e2ee_nonce(FrameKind::BinaryHistory, 3), body, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(core::to_string(*opened), frame) << "the whole frame, as it came";
  // The next JSON payload goes on from there.
  EXPECT_EQ(json::parse(seal(envelope("c1", json::Json::object({{"t", "x"}}))).data).value()["payload"]["n"], 4);
}

TEST_F(SealerTest, BinaryFramesThatDoNotQualifyLeaveUnchanged) {
  add_channel("c1");
  const std::vector<std::pair<const char*, std::string>> frames = {
      {"no target", frame_text(R"({"type":"binary_history"})", "b")},
      {"target of a client without a channel", frame_text(R"({"target_client_id":"c2"})", "b")},
      {"target not a string", frame_text(R"({"target_client_id":1})", "b")},
      {"metadata not an object", frame_text(R"("c1")", "b")},
      {"metadata unreadable", frame_text(R"({"target_client_id":"c1")", "b")},
      {"not a frame", "QVH2 whatever"},
  };
  for (const auto& [name, frame] : frames) {
    WsMessage out = seal_for_e2ee_client(outbound::binary_message(frame), *table);
    EXPECT_EQ(out.kind, WsKind::Binary) << name;
    EXPECT_EQ(out.data, frame) << name;
  }
  EXPECT_EQ(seal_for_e2ee_client(outbound::ping_message(), *table).kind, WsKind::Ping);
}

TEST_F(SealerTest, TheSinkSpendsNoCounterOnADroppedMessage) {
  testing::DeviceKeys keys = add_channel("c1");
  pairing::record_client_authorization(*pairing, "c1", pairing::VerifiedDevice{"device-c1", pairing::ProfileType::Relay});
  auto sink = std::make_shared<outbound::RelayOutbound>();
  set_outbound_e2ee_channels(*sink, make_e2ee_sealer(pairing));
  outbound::send_daemon_message(*sink, sink->connection_of("c1"), json::Json::object({{"t", "lost"}}));  // nothing plugged
  EXPECT_EQ(sink->dropped(), 1u);
  auto [tx, rx] = async::make_channel<WsMessage>();
  replug_relay_outbound(*sink, std::move(tx));
  outbound::send_daemon_message(*sink, sink->connection_of("c1"), json::Json::object({{"t", "kept"}}));
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent);
  json::Json enc = json::parse(sent->data).value()["payload"];
  EXPECT_EQ(enc["n"], 1);
  EXPECT_EQ(testing::device_open(keys, enc), R"({"t":"kept"})");
}

// A client message goes to the connection it names; one whose target cannot
// be read names none and goes nowhere, even carrying the admission of a
// client that is authorized and holds a channel.
TEST_F(SealerTest, AClientMessageWhoseTargetCannotBeReadDoesNotLeave) {
  add_channel("c1");
  pairing::record_client_authorization(*pairing, "c1", pairing::VerifiedDevice{"device-c1", pairing::ProfileType::Relay});
  const std::uint64_t admission = pairing::client_admission(*pairing, "c1");
  ASSERT_NE(admission, 0u);
  const auto text = [&](std::string envelope_text) {
    WsMessage m = outbound::text_message(std::move(envelope_text));
    m.admission = admission;
    return m;
  };
  const auto binary = [&](std::string bytes) {
    WsMessage m = outbound::binary_message(std::move(bytes));
    m.admission = admission;
    return m;
  };
  const std::vector<std::pair<const char*, WsMessage>> unreadable = {
      {"no target", text(R"({"type":"daemon_message","payload":{"t":"auth_ok"}})")},
      {"target null", text(R"({"type":"daemon_message","target_client_id":null,"payload":{"t":"auth_ok"}})")},
      {"target not a string", text(R"({"type":"daemon_message","target_client_id":7,"payload":{"t":"auth_ok"}})")},
      {"no payload", text(R"({"type":"daemon_message","target_client_id":"c1"})")},
      {"frame without a target", binary(frame_text(R"({"type":"binary_history"})", "b"))},
      {"frame whose target is not a string", binary(frame_text(R"({"target_client_id":1})", "b"))},
      {"frame whose metadata does not read", binary(frame_text(R"({"target_client_id":"c1")", "b"))},
      {"not a frame", binary("QVH2 not a frame")},
  };
  for (const auto& [name, message] : unreadable) {
    EXPECT_FALSE(prepare_for_e2ee_client(message, *pairing)) << name;
  }

  // Through the sink: withheld, none of them queued, no counter spent; the
  // same envelope with its target readable leaves, sealed.
  auto sink = std::make_shared<outbound::RelayOutbound>();
  set_outbound_e2ee_channels(*sink, make_e2ee_sealer(pairing));
  auto [tx, rx] = async::make_channel<WsMessage>();
  replug_relay_outbound(*sink, std::move(tx));
  for (const auto& [name, message] : unreadable) outbound::send_outbound_message(*sink, message);
  EXPECT_EQ(sink->withheld(), unreadable.size());
  EXPECT_FALSE(rx.try_recv());
  outbound::send_outbound_message(*sink, text(R"({"type":"daemon_message","target_client_id":"c1","payload":{"t":"auth_ok"}})"));
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(json::parse(sent->data).value()["payload"]["n"], 1);
}

// A message for a client's connection carries its admission: without one
// (addressed by the id alone) it does not leave; with another connection's,
// neither, and the drop line names the id and admission it was addressed to.
// What leaves notes its connection for the writer.
TEST_F(SealerTest, AClientMessageLeavesOnlyForTheAdmissionItNames) {
  pairing::record_client_authorization(*pairing, "c1", pairing::VerifiedDevice{"device-c1", pairing::ProfileType::Relay});
  const std::uint64_t admission = pairing::client_admission(*pairing, "c1");
  const json::Json payload = json::Json::object({{"t", "x"}});
  WsMessage by_id = outbound::daemon_message({"c1"}, payload);
  by_id.admission.reset();
  core::log::LogCapture logs("debug");
  EXPECT_FALSE(prepare_for_e2ee_client(by_id, *pairing));
  EXPECT_TRUE(logs.contains("client message addressed by id alone; dropped client_id=c1"));
  EXPECT_FALSE(prepare_for_e2ee_client(outbound::daemon_message({"c1", admission + 1}, payload), *pairing));
  EXPECT_TRUE(logs.contains("message for a client not admitted on its connection; dropped client_id=c1 admission=" +
                            std::to_string(admission + 1)));
  EXPECT_FALSE(prepare_for_e2ee_client(outbound::daemon_message({"c1", 0}, payload), *pairing));
  EXPECT_TRUE(logs.contains("message for a client not admitted on its connection; dropped client_id=c1 admission=0"));
  auto out = prepare_for_e2ee_client(outbound::daemon_message({"c1", admission}, payload), *pairing);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->delivery);
  EXPECT_EQ(out->delivery->to, (outbound::ClientConnection{"c1", admission}));
}

// The writer looks again as it takes a message: what was let out to a
// connection that has ended since is not written, whoever holds the id now;
// while no admission has ended, one counter read answers.
TEST_F(SealerTest, TheWriterWritesNothingForAConnectionThatEndedMeanwhile) {
  const pairing::VerifiedDevice device{"device-c1", pairing::ProfileType::Relay};
  pairing::record_client_authorization(*pairing, "c1", device);
  pairing::record_client_authorization(*pairing, "c2", device);
  auto queued = [&](const std::string& id) {
    return prepare_for_e2ee_client(outbound::daemon_message({id, pairing::client_admission(*pairing, id)},
                                                            json::Json::object({{"t", "x"}})),
                                   *pairing)
        .value();
  };
  const WsMessage for_c1 = queued("c1");
  const WsMessage for_c2 = queued("c2");
  EXPECT_TRUE(still_deliverable(for_c1, *pairing));
  const std::uint64_t first_c1 = pairing::client_admission(*pairing, "c1");
  pairing::end_client(*pairing, "c1");
  pairing::record_client_authorization(*pairing, "c1", device);  // the id's next connection
  core::log::LogCapture logs("debug");
  EXPECT_FALSE(still_deliverable(for_c1, *pairing));
  EXPECT_TRUE(logs.contains("message for a client connection that ended meanwhile; not written client_id=c1 admission=" +
                            std::to_string(first_c1)));
  EXPECT_TRUE(still_deliverable(for_c2, *pairing));
  EXPECT_TRUE(still_deliverable(queued("c1"), *pairing));
  pairing::forget_all_clients(*pairing);
  EXPECT_FALSE(still_deliverable(for_c2, *pairing));
  // What carries no client's connection passes.
  EXPECT_TRUE(still_deliverable(outbound::ping_message(), *pairing));
  EXPECT_TRUE(still_deliverable(outbound::text_message(R"({"type":"close_client","target_client_id":"c1"})"), *pairing));
}

TEST_F(SealerTest, RepliesToAClientWithAChannel) {
  testing::DeviceKeys keys = add_channel("c1");
  pairing::record_client_authorization(*pairing, "c1", pairing::VerifiedDevice{"device-c1", pairing::ProfileType::Relay});
  outbound::testing::PluggedSink out;
  set_outbound_e2ee_channels(*out.sink, make_e2ee_sealer(pairing));
  outbound::send_admission_reply(*out.sink, "c1", protocol::to_client::E2eeError{protocol::E2eeErrorReason::DecryptFailed});
  outbound::send_to_client(*out.sink, out.sink->connection_of("c1"), protocol::to_client::AuthOk{});
  outbound::send_close_client(*out.sink, "c1", "e2ee_decrypt_failed");
  auto sent = out.drain();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].data,
            R"({"type":"daemon_message","target_client_id":"c1","payload":{"t":"e2ee_error","reason":"decrypt_failed"}})");
  json::Json auth_ok = json::parse(sent[1].data).value();
  EXPECT_EQ(testing::device_open(keys, auth_ok["payload"]), R"({"t":"auth_ok"})");
  EXPECT_EQ(sent[2].data, R"({"type":"close_client","target_client_id":"c1","payload":{"reason":"e2ee_decrypt_failed"}})");
}

}  // namespace
}  // namespace qv::e2ee
