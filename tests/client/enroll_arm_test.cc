// `e2ee_enroll` through the client handler of an assembled relay run: the
// phone's MAC and words are computed here from the protocol, as a phone does.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "client/gate_fixture.h"
#include "core/sha256.h"
#include "e2ee/e2ee_labels.h"
#include "e2ee/enrollment.h"

namespace qv::client::testing {
namespace {

using EnrollArm = GateFixture;

// The phone's enroll message for `device_id` with its new key, under `secret`.
Json enroll_message(const core::SecretKey& secret, std::string_view device_id, const core::X25519PublicKey& key) {
  core::Bytes input = core::to_bytes("qv-e2ee-enroll-v1");
  input.insert(input.end(), device_id.begin(), device_id.end());
  input.insert(input.end(), key.begin(), key.end());
  return Json{{"t", "e2ee_enroll"},
              {"device_id", device_id},
              {"device_pubkey", core::base64url_encode(key)},
              {"mac", core::base64url_encode(core::hmac_sha256(secret.view(), input))}};
}

Json phone_words(const core::X25519PublicKey& daemon, const core::X25519PublicKey& device) {
  core::Bytes both(daemon.begin(), daemon.end());
  both.insert(both.end(), device.begin(), device.end());
  const core::Sha256Digest d = core::sha256(both);
  Json words = Json::array();
  for (int i = 0; i < 8; ++i) words.push_back(std::string(e2ee::kVerificationWords[d[i] % 64]));
  return words;
}

TEST_F(EnrollArm, APlaintextClientEnrollsTheDeviceItsMessageNames) {
  authorize_plain("c");
  const core::SecretKey secret = e2ee::open_e2ee_enrollment(*state.e2ee);
  const core::X25519KeyPair key = core::x25519_generate().value();
  // The client authenticated as the plain phone; the message names the other one.
  send_json("c", enroll_message(secret, paired.other.device_id, key.public_key));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["payload"], (Json{{"t", "e2ee_enroll_ok"}, {"fingerprint", phone_words(paired.identity_public, key.public_key)}}));
  EXPECT_EQ(pairing::enrolled_device_pubkey(*state.pairing, paired.other.device_id), core::base64url_encode(key.public_key));
  EXPECT_FALSE(pairing::enrolled_device_pubkey(*state.pairing, paired.plain.device_id));
  // The enrolling connection stays authorized; the device's next plaintext auth is refused.
  EXPECT_EQ(auth_flag("c"), false);
  send("d", msg::Auth{paired.other.credential});
  out = sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0]["payload"], (Json{{"t", "e2ee_error"}, {"reason", "plaintext_refused"}}));
  EXPECT_FALSE(pairing::is_client_authorized(*state.pairing, "d"));
}

TEST_F(EnrollArm, WithoutAnIdentityOrAContextTheAnswerIsNoCeremony) {
  authorize_plain("c");
  const core::SecretKey secret = e2ee::open_e2ee_enrollment(*state.e2ee);
  const core::X25519KeyPair key = core::x25519_generate().value();
  const Json no_ceremony = Json{{"t", "e2ee_enroll_error"}, {"reason", "no_ceremony"}};

  ClientHandlerContext without = context();
  without.e2ee = nullptr;
  rt.block_on(handle_client_payload(without, {"c", without.arrivals->next()}, enroll_message(secret, paired.plain.device_id, key.public_key)));
  EXPECT_EQ(sent().at(0)["payload"], no_ceremony);

  std::filesystem::rename(config_dir / "e2ee_identity.json", config_dir / "moved.json");
  send_json("c", enroll_message(secret, paired.plain.device_id, key.public_key));
  EXPECT_EQ(sent().at(0)["payload"], no_ceremony);

  { std::ofstream(config_dir / "e2ee_identity.json") << "{damaged"; }
  send_json("c", enroll_message(secret, paired.plain.device_id, key.public_key));
  EXPECT_EQ(sent().at(0)["payload"], no_ceremony);
  // None of these touched the ceremony.
  EXPECT_EQ((*state.e2ee->enrollment.lock())->failures, 0);
  EXPECT_FALSE(pairing::enrolled_device_pubkey(*state.pairing, paired.plain.device_id));
}

TEST_F(EnrollArm, ReasonsReachThePhoneAsTheirTexts) {
  authorize_plain("c");
  const core::SecretKey secret = e2ee::open_e2ee_enrollment(*state.e2ee);
  const core::X25519KeyPair key = core::x25519_generate().value();
  Json wrong = enroll_message(secret, paired.plain.device_id, key.public_key);
  wrong["mac"] = core::base64url_encode(core::Bytes(32, 9));
  Json revoked = enroll_message(secret, paired.revoked.device_id, key.public_key);
  for (const auto& [message, reason] : std::vector<std::pair<Json, std::string>>{
           {revoked, "unknown_device"}, {wrong, "bad_mac"}, {wrong, "bad_mac"}, {wrong, "bad_mac"},
           {wrong, "bad_mac"}, {wrong, "too_many_attempts"}, {revoked, "unknown_device"}, {wrong, "no_ceremony"}}) {
    send_json("c", message);
    EXPECT_EQ(sent().at(0)["payload"], (Json{{"t", "e2ee_enroll_error"}, {"reason", reason}})) << message;
  }
}

}  // namespace
}  // namespace qv::client::testing
