#include "e2ee/handshake.h"

#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "e2ee/key_schedule.h"
#include "e2ee_fixture.h"

namespace qv::e2ee {
namespace {

using testing::E2eeRun;
using testing::EnrolledDevice;

constexpr char kClient[] = "client-1";

class HandshakeTest : public ::testing::Test {
 protected:
  // Sends e2ee_hs1 and returns the phone's view of the channel when it succeeded.
  std::optional<testing::DeviceKeys> handshake(const EnrolledDevice& device, const core::X25519KeyPair& ephemeral,
                                               const std::string& client = kClient) {
    respond_e2ee_handshake(*run.pairing, run.context.get(), *run.out.sink, client, device.device_id,
                           core::base64url_encode(ephemeral.public_key));
    auto sent = run.envelopes();
    if (sent.size() != 1 || sent[0]["payload"]["t"] != "e2ee_hs2") return std::nullopt;
    last_hs2 = sent[0];
    const auto& hs2 = sent[0]["payload"];
    return testing::device_keys(device.static_key, ephemeral, run.identity.public_key,
                                testing::key32(hs2["eph_pub"].get<std::string>()), device.device_id);
  }

  E2eeRun run;
  json::Json last_hs2;
};

TEST_F(HandshakeTest, OpensAChannelBothSidesAgreeOn) {
  core::log::LogCapture logs("info");
  EnrolledDevice device = run.add_device();
  auto keys = handshake(device, generate_ephemeral_keypair());
  ASSERT_TRUE(keys);

  // e2ee_hs2 travels in the clear although the channel already exists.
  EXPECT_EQ(last_hs2["type"], "daemon_message");
  EXPECT_EQ(last_hs2["target_client_id"], kClient);
  const auto& hs2 = last_hs2["payload"];
  ASSERT_EQ(hs2.size(), 3u);
  EXPECT_EQ(hs2.begin().key(), "t");
  EXPECT_EQ(hs2["eph_pub"].get<std::string>().size(), 43u);
  EXPECT_EQ(hs2["confirm"].get<std::string>().size(), 43u);

  // The confirmation is HMAC(daemon_to_device_key, label || transcript hash).
  core::Bytes message = core::to_bytes(E2EE_CONFIRM_LABEL);
  message.insert(message.end(), keys->transcript_hash.begin(), keys->transcript_hash.end());
  EXPECT_EQ(core::base64url_encode(core::hmac_sha256(keys->daemon_to_device_key.view(), message)), hs2["confirm"]);

  auto cell = pairing::find_e2ee_channel(*run.pairing->e2ee_channels, kClient);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->state.send_key.bytes(), keys->daemon_to_device_key.bytes());
  EXPECT_EQ(cell->state.recv_key.bytes(), keys->device_to_daemon_key.bytes());
  EXPECT_EQ(cell->state.send_counter, 0u);
  EXPECT_EQ(cell->state.recv_counter, 0u);
  EXPECT_EQ(pairing::e2ee_channel_device_id(*run.pairing->e2ee_channels, kClient), device.device_id);
  EXPECT_TRUE(logs.contains("e2ee channel established"));
  EXPECT_TRUE(logs.contains(device.device_id));
}

TEST_F(HandshakeTest, TheDaemonEphemeralKeyIsNewEveryTime) {
  EnrolledDevice device = run.add_device();
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(handshake(device, generate_ephemeral_keypair(), "client-" + std::to_string(i)));
    seen.insert(last_hs2["payload"]["eph_pub"].get<std::string>());
  }
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(HandshakeTest, TranscriptCoversTheDeviceIdAsUtf8) {
  // A device id that is not ASCII enters the transcript as its UTF-8 bytes.
  EnrolledDevice device = run.add_device();
  {
    auto store = run.pairing->store.lock();
    store->devices.back().device_id = "gerät-ü";
  }
  device.device_id = "gerät-ü";
  ASSERT_TRUE(handshake(device, generate_ephemeral_keypair())) << "the phone computes the same keys";
}

struct Refusal {
  const char* name;
  std::function<void(E2eeRun&, EnrolledDevice&, std::string& eph_pub)> setup;
  const char* detail;
  const char* reason;
  const char* close_code;
};

TEST_F(HandshakeTest, EachRefusalAnswersClosesAndForgets) {
  const auto zero32 = core::base64url_encode(std::array<std::uint8_t, 32>{});
  const std::vector<Refusal> rows = {
      {"second e2ee_hs1 on a channel, whatever else is wrong",
       [](E2eeRun& r, EnrolledDevice& d, std::string& eph) {
         respond_e2ee_handshake(*r.pairing, r.context.get(), *r.out.sink, kClient, d.device_id, eph);
         r.out.drain();
         d.device_id = "unknown";
         eph = "bad=";
       },
       "second e2ee_hs1 on an established channel", "bad_handshake", "e2ee_bad_handshake"},
      {"device not in the store", [](E2eeRun&, EnrolledDevice& d, std::string&) { d.device_id = "nobody"; },
       "e2ee_hs1 for a device without e2ee enrollment", "not_enrolled", "e2ee_not_enrolled"},
      {"paired, never enrolled",
       [](E2eeRun& r, EnrolledDevice& d, std::string&) { d = r.add_device(/*enrolled=*/false); },
       "e2ee_hs1 for a device without e2ee enrollment", "not_enrolled", "e2ee_not_enrolled"},
      {"revoked", [](E2eeRun& r, EnrolledDevice&, std::string&) { r.pairing->store.lock()->devices.back().revoked = true; },
       "e2ee_hs1 for a device without e2ee enrollment", "not_enrolled", "e2ee_not_enrolled"},
      {"not enrolled and an undecodable eph_pub",
       [](E2eeRun& r, EnrolledDevice& d, std::string& eph) {
         d = r.add_device(false);
         eph = "%%%";
       },
       "e2ee_hs1 for a device without e2ee enrollment", "not_enrolled", "e2ee_not_enrolled"},
      {"eph_pub with padding", [](E2eeRun&, EnrolledDevice&, std::string& eph) { eph += "="; },
       "undecodable e2ee_hs1 key material", "bad_handshake", "e2ee_bad_handshake"},
      {"eph_pub of 31 bytes",
       [](E2eeRun&, EnrolledDevice&, std::string& eph) { eph = core::base64url_encode(std::array<std::uint8_t, 31>{1}); },
       "undecodable e2ee_hs1 key material", "bad_handshake", "e2ee_bad_handshake"},
      {"eph_pub of 33 bytes",
       [](E2eeRun&, EnrolledDevice&, std::string& eph) { eph = core::base64url_encode(std::array<std::uint8_t, 33>{1}); },
       "undecodable e2ee_hs1 key material", "bad_handshake", "e2ee_bad_handshake"},
      {"stored key undecodable",
       [](E2eeRun& r, EnrolledDevice&, std::string&) { r.pairing->store.lock()->devices.back().device_pubkey = "abc="; },
       "undecodable e2ee_hs1 key material", "bad_handshake", "e2ee_bad_handshake"},
      {"no e2ee context", [](E2eeRun& r, EnrolledDevice&, std::string&) { r.context.reset(); },
       "e2ee identity unavailable for handshake", "bad_handshake", "e2ee_bad_handshake"},
      {"no identity file", [](E2eeRun& r, EnrolledDevice&, std::string&) { std::filesystem::remove(r.context->identity_path); },
       "e2ee identity unavailable for handshake", "bad_handshake", "e2ee_bad_handshake"},
      {"unreadable identity file",
       [](E2eeRun& r, EnrolledDevice&, std::string&) {
         std::ofstream(r.context->identity_path, std::ios::trunc) << "{}";
       },
       "e2ee identity unavailable for handshake", "bad_handshake", "e2ee_bad_handshake"},
      {"all-zero eph_pub", [&](E2eeRun&, EnrolledDevice&, std::string& eph) { eph = zero32; },
       "e2ee session derivation failed", "bad_handshake", "e2ee_bad_handshake"},
      {"eph_pub of small order (u = 1)",
       [](E2eeRun&, EnrolledDevice&, std::string& eph) { eph = core::base64url_encode(std::array<std::uint8_t, 32>{1}); },
       "e2ee session derivation failed", "bad_handshake", "e2ee_bad_handshake"},
  };
  for (const Refusal& row : rows) {
    E2eeRun r;
    EnrolledDevice device = r.add_device();
    std::string eph = core::base64url_encode(generate_ephemeral_keypair().public_key);
    row.setup(r, device, eph);
    r.pairing->client_auth_flags.lock()->emplace(kClient, false);
    r.pairing->client_devices.lock()->emplace(kClient, device.device_id);

    core::log::LogCapture logs("info");
    respond_e2ee_handshake(*r.pairing, r.context.get(), *r.out.sink, kClient, device.device_id, eph);

    auto sent = r.envelopes();
    ASSERT_EQ(sent.size(), 2u) << row.name;
    EXPECT_EQ(json::dump(sent[0]), R"({"type":"daemon_message","target_client_id":"client-1","payload":{"t":"e2ee_error","reason":")" +
                                       std::string(row.reason) + "\"}}")
        << row.name;
    EXPECT_EQ(json::dump(sent[1]),
              R"({"type":"close_client","target_client_id":"client-1","payload":{"reason":")" + std::string(row.close_code) +
                  "\"}}")
        << row.name;
    EXPECT_FALSE(pairing::has_e2ee_channel(*r.pairing->e2ee_channels, kClient)) << row.name;
    EXPECT_FALSE(pairing::is_client_authorized(*r.pairing, kClient)) << row.name;
    EXPECT_FALSE(pairing::authorized_device_id(*r.pairing, kClient)) << row.name;
    EXPECT_TRUE(logs.contains(std::string(row.detail) + "; closing")) << row.name;
    EXPECT_FALSE(logs.contains("e2ee channel established")) << row.name;
  }
}

TEST_F(HandshakeTest, AcceptsAnEphemeralKeyWithSurroundingSpaces) {
  EnrolledDevice device = run.add_device();
  auto ephemeral = generate_ephemeral_keypair();
  respond_e2ee_handshake(*run.pairing, run.context.get(), *run.out.sink, kClient, device.device_id,
                         "  " + core::base64url_encode(ephemeral.public_key) + "\t");
  auto sent = run.envelopes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["payload"]["t"], "e2ee_hs2");
}

TEST_F(HandshakeTest, ARefusedSecondHandshakeLeavesTheClientWithoutAChannel) {
  EnrolledDevice device = run.add_device();
  ASSERT_TRUE(handshake(device, generate_ephemeral_keypair()));
  auto old_cell = pairing::find_e2ee_channel(*run.pairing->e2ee_channels, kClient);
  EXPECT_FALSE(handshake(device, generate_ephemeral_keypair()));
  EXPECT_FALSE(pairing::find_e2ee_channel(*run.pairing->e2ee_channels, kClient));
  // The next enc finds no channel to open with.
  EXPECT_FALSE(open_sealed_frame(core::ByteView(), pairing::find_e2ee_channel(*run.pairing->e2ee_channels, kClient), 1));
  // A new handshake on the same client id opens a fresh channel.
  auto keys = handshake(device, generate_ephemeral_keypair());
  ASSERT_TRUE(keys);
  EXPECT_NE(pairing::find_e2ee_channel(*run.pairing->e2ee_channels, kClient), old_cell);
}

TEST_F(HandshakeTest, NoKeyMaterialReachesTheLog) {
  core::log::LogCapture logs("trace");
  EnrolledDevice device = run.add_device();
  auto ephemeral = generate_ephemeral_keypair();
  auto keys = handshake(device, ephemeral);
  ASSERT_TRUE(keys);
  const std::string secrets[] = {
      core::base64url_encode(run.identity.secret.view()), core::base64url_encode(keys->daemon_to_device_key.view()),
      core::base64url_encode(keys->device_to_daemon_key.view()), core::base64url_encode(ephemeral.public_key),
      last_hs2["payload"]["eph_pub"].get<std::string>(), last_hs2["payload"]["confirm"].get<std::string>()};
  for (const std::string& line : logs.lines()) {
    for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret.substr(0, 16)), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qv::e2ee
