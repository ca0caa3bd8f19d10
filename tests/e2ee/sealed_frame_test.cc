#include "e2ee/sealed_frame.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/random.h"
#include "e2ee_fixture.h"

namespace qv::e2ee {
namespace {

pairing::E2eeKeyState fresh_state() {
  return pairing::E2eeKeyState{.send_key = core::SecretKey(core::random_array<32>()),
                               .recv_key = core::SecretKey(core::random_array<32>())};
}

// What the device sends: sealed under the daemon's receive key.
core::Bytes device_frame(const pairing::E2eeKeyState& daemon, std::uint64_t n, std::string_view text) {
  return core::chacha20poly1305_seal(daemon.recv_key, e2ee_nonce(FrameKind::Json, n), core::as_bytes(text),
                                     kJsonPayloadAad)
      .value();
}

TEST(E2eeNonce, KindZerosThenBigEndianCounter) {
  EXPECT_EQ(core::to_hex(e2ee_nonce(FrameKind::Json, 1)), "010000000000000000000001");
  EXPECT_EQ(core::to_hex(e2ee_nonce(FrameKind::BinaryHistory, 0x0102030405060708)), "020000000102030405060708");
  EXPECT_EQ(core::to_hex(e2ee_nonce(FrameKind::Json, UINT64_MAX)), "01000000ffffffffffffffff");
}

TEST(SealPayload, CountsFromOneAndOpensUnderTheDevicesKey) {
  pairing::E2eeKeyState state = fresh_state();
  for (std::uint64_t expected = 1; expected <= 3; ++expected) {
    const std::string text = "message " + std::to_string(expected);
    SealedPayload sealed = seal_payload(state, FrameKind::Json, core::as_bytes(text), kJsonPayloadAad);
    EXPECT_EQ(sealed.n, expected);
    EXPECT_EQ(state.send_counter, expected);
    EXPECT_EQ(sealed.sealed.size(), text.size() + 16);
    auto opened = core::chacha20poly1305_open(state.send_key, e2ee_nonce(FrameKind::Json, expected), sealed.sealed,
                                              kJsonPayloadAad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(core::to_string(*opened), text);
  }
  EXPECT_EQ(state.recv_counter, 0u) << "sending leaves the receive side alone";
}

TEST(OpenSealedPayload, StrictCountersAndTamperingLeaveTheCounter) {
  pairing::E2eeKeyState state = fresh_state();
  core::Bytes first = device_frame(state, 1, R"({"t":"auth"})");
  auto opened = open_sealed_payload(state, 1, first);
  ASSERT_TRUE(opened);
  EXPECT_EQ(core::to_string(*opened), R"({"t":"auth"})");
  EXPECT_EQ(state.recv_counter, 1u);

  core::Bytes second = device_frame(state, 2, "two");
  core::Bytes flipped = second;
  flipped[1] ^= 0x01;
  core::Bytes bad_tag = second;
  bad_tag.back() ^= 0x80;
  core::Bytes wrong_kind = core::chacha20poly1305_seal(state.recv_key, e2ee_nonce(FrameKind::BinaryHistory, 2),
                                                       core::as_bytes("two"), kJsonPayloadAad)
                               .value();
  core::Bytes wrong_aad = core::chacha20poly1305_seal(state.recv_key, e2ee_nonce(FrameKind::Json, 2),
                                                      core::as_bytes("two"), kBinaryFrameAadPrefix)
                              .value();
  core::Bytes wrong_key = core::chacha20poly1305_seal(state.send_key, e2ee_nonce(FrameKind::Json, 2),
                                                      core::as_bytes("two"), kJsonPayloadAad)
                              .value();
  struct Case {
    const char* name;
    std::uint64_t n;
    core::Bytes sealed;
    E2eeError::Kind kind;
  };
  const Case cases[] = {
      {"replayed", 1, first, E2eeError::Kind::CounterViolation},
      {"skipped", 3, device_frame(state, 3, "three"), E2eeError::Kind::CounterViolation},
      {"zero", 0, device_frame(state, 0, "zero"), E2eeError::Kind::CounterViolation},
      {"flipped byte", 2, flipped, E2eeError::Kind::AeadOpen},
      {"altered tag", 2, bad_tag, E2eeError::Kind::AeadOpen},
      {"counter of another frame", 2, device_frame(state, 5, "two"), E2eeError::Kind::AeadOpen},
      {"binary kind", 2, wrong_kind, E2eeError::Kind::AeadOpen},
      {"other associated data", 2, wrong_aad, E2eeError::Kind::AeadOpen},
      {"the other direction's key", 2, wrong_key, E2eeError::Kind::AeadOpen},
      {"15 bytes", 2, core::Bytes(second.begin(), second.begin() + 15), E2eeError::Kind::AeadOpen},
      {"empty", 2, core::Bytes{}, E2eeError::Kind::AeadOpen},
  };
  for (const Case& c : cases) {
    auto result = open_sealed_payload(state, c.n, c.sealed);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(state.recv_counter, 1u) << c.name;
  }
  auto replay = open_sealed_payload(state, 1, first);
  EXPECT_EQ(replay.error().message(), "e2ee receive counter violation: expected 2, got 1");

  // The right frame still opens after all of that.
  ASSERT_TRUE(open_sealed_payload(state, 2, second));
  EXPECT_EQ(state.recv_counter, 2u);
}

TEST(OpenSealedFrame, NoPlaintextForAnyFailureAndNoChannelTouched) {
  auto cell = std::make_shared<pairing::E2eeKeyCell>(fresh_state());
  core::Bytes frame = device_frame(cell->state, 1, "hello");
  EXPECT_FALSE(open_sealed_frame(std::nullopt, cell, 1)) << "c that did not decode";
  EXPECT_FALSE(open_sealed_frame(core::ByteView(frame), nullptr, 1)) << "no channel";
  EXPECT_FALSE(open_sealed_frame(core::ByteView(frame), cell, 2));
  EXPECT_EQ(cell->state.recv_counter, 0u);
  auto plain = open_sealed_frame(core::ByteView(frame), cell, 1);
  ASSERT_TRUE(plain);
  EXPECT_EQ(core::to_string(*plain), "hello");
  EXPECT_EQ(cell->state.recv_counter, 1u);
}

TEST(E2eeErrorText, DisplayTexts) {
  using K = E2eeError::Kind;
  const std::pair<E2eeError, std::string> cases[] = {
      {{.kind = K::NoConfigDir}, "could not resolve a config directory"},
      {{.kind = K::IdentityIo, .path = "/d/e2ee_identity.json", .detail = "Permission denied"},
       "e2ee identity io error at /d/e2ee_identity.json: Permission denied"},
      {{.kind = K::IdentityParse, .path = "/d/e2ee_identity.json", .detail = "secret_key: expected 32 bytes, got 31"},
       "e2ee identity parse error at /d/e2ee_identity.json (secret_key: expected 32 bytes, got 31); refusing to "
       "regenerate (delete the file to reset this daemon's E2EE identity and re-enroll devices)"},
      {{.kind = K::IdentityInconsistent, .path = "/d/e2ee_identity.json"},
       "e2ee identity at /d/e2ee_identity.json is inconsistent (stored public key does not match the secret); "
       "refusing to use or regenerate it"},
      {{.kind = K::NonContributoryDh}, "e2ee handshake rejected: non-contributory DH output"},
      {{.kind = K::KeyDerivation, .detail = "hkdf"}, "e2ee key derivation failed: hkdf"},
      {{.kind = K::CounterViolation, .expected = 18446744073709551615u, .got = 3},
       "e2ee receive counter violation: expected 18446744073709551615, got 3"},
      {{.kind = K::AeadOpen}, "e2ee AEAD open failed (tampered or mismatched frame)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace qv::e2ee
