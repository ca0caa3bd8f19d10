// The pairing and enrollment payloads a phone scans, and their links.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/link_pages.h"
#include "json/reader.h"
#include "pairing/link_payload.h"

namespace qv::pairing {
namespace {

using Kind = PairingLinkError::Kind;

std::string decoded(std::string_view encoded) {
  auto bytes = core::base64url_decode(encoded);
  EXPECT_TRUE(bytes) << encoded;
  return bytes ? core::to_string(*bytes) : std::string();
}

TEST(PairingLinkPayload, TheCheckFindsTheFirstFaultInOrder) {
  struct Case {
    const char* name;
    PairingDeepLinkPayload payload;
    std::optional<PairingLinkError> error;
  };
  const std::vector<Case> cases = {
      {"relay", {.mode = "relay", .code = "042917", .relay_url = "https://r"}, std::nullopt},
      {"local", {.mode = "local", .code = "000000", .local_url = "ws://10.0.0.2:7780"}, std::nullopt},
      {"five digits", {.mode = "local", .code = "12345", .local_url = "ws://a"}, PairingLinkError{Kind::BadCode}},
      {"seven digits", {.mode = "local", .code = "1234567", .local_url = "ws://a"}, PairingLinkError{Kind::BadCode}},
      {"a letter", {.mode = "local", .code = "12a456", .local_url = "ws://a"}, PairingLinkError{Kind::BadCode}},
      {"non-ASCII digit", {.mode = "relay", .code = "12345٦", .relay_url = "r"}, PairingLinkError{Kind::BadCode}},
      {"version 2 before the code", {.v = 2, .mode = "relay", .code = "x"}, PairingLinkError{Kind::UnsupportedVersion, 2}},
      {"version 0", {.v = 0, .mode = "relay", .code = "123456", .relay_url = "r"},
       PairingLinkError{Kind::UnsupportedVersion, 0}},
      {"mode in capitals", {.mode = "Relay", .code = "123456", .relay_url = "r"}, PairingLinkError{Kind::UnknownMode}},
      {"other mode", {.mode = "lan", .code = "123456", .local_url = "r"}, PairingLinkError{Kind::UnknownMode}},
      {"relay with both", {.mode = "relay", .code = "123456", .relay_url = "r", .local_url = "l"},
       PairingLinkError{Kind::ConflictingUrl}},
      {"relay with local only", {.mode = "relay", .code = "123456", .local_url = "l"},
       PairingLinkError{Kind::ConflictingUrl}},
      {"local with relay only", {.mode = "local", .code = "123456", .relay_url = "r"},
       PairingLinkError{Kind::ConflictingUrl}},
      {"relay without address", {.mode = "relay", .code = "123456"}, PairingLinkError{Kind::MissingUrl}},
      {"local without address", {.mode = "local", .code = "123456"}, PairingLinkError{Kind::MissingUrl}},
  };
  for (const Case& c : cases) {
    auto result = validate_pairing_link_payload(c.payload);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

TEST(PairingLinkPayload, ConstructorsCheckWhatTheyBuild) {
  EXPECT_EQ(relay_pairing_link_payload("1234", "https://relay").error(), PairingLinkError{Kind::BadCode});
  EXPECT_EQ(local_pairing_link_payload("abcdef", "ws://a").error(), PairingLinkError{Kind::BadCode});
  auto relay = relay_pairing_link_payload("042917", "http://127.0.0.1:9000");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->mode, "relay");
  EXPECT_EQ(relay->local_url, std::nullopt);
  auto local = local_pairing_link_payload("042917", "ws://192.168.1.5:7780");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->relay_url, std::nullopt);
}

TEST(PairingLinkPayload, EncodedTextsKeepTheirKeysInOrder) {
  auto relay = relay_pairing_link_payload("042917", "http://127.0.0.1:9000");
  const std::string relay_link = pairing_deep_link(*relay);
  const std::string prefix = std::string(core::kPairingPageUrl) + "?p=";
  ASSERT_TRUE(relay_link.starts_with(prefix)) << relay_link;
  EXPECT_TRUE(core::kPairingPageUrl.starts_with("https://"));
  EXPECT_TRUE(core::kPairingPageUrl.ends_with("/auth"));
  const std::string encoded = relay_link.substr(prefix.size());
  EXPECT_EQ(encoded, encode_pairing_link_payload(*relay));
  EXPECT_EQ(decoded(encoded), R"({"v":1,"mode":"relay","code":"042917","relayUrl":"http://127.0.0.1:9000"})");

  auto local = local_pairing_link_payload("000001", "ws://10.1.2.3:7780");
  EXPECT_EQ(decoded(encode_pairing_link_payload(*local)),
            R"({"v":1,"mode":"local","code":"000001","localUrl":"ws://10.1.2.3:7780"})");

  // Addresses are escaped as JSON needs; no padding or standard-alphabet characters.
  auto odd = relay_pairing_link_payload("999999", "https://relay.example/\"é?~>>>");
  const std::string odd_encoded = encode_pairing_link_payload(*odd);
  EXPECT_EQ(decoded(odd_encoded), "{\"v\":1,\"mode\":\"relay\",\"code\":\"999999\",\"relayUrl\":\"https://relay.example/\\\"é?~>>>\"}");
  for (const std::string& text : {encoded, odd_encoded, encode_pairing_link_payload(*local)}) {
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
  }
}

TEST(EnrollPayload, CarriesTheKeyAndSecretInBase64url) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < 32; ++i) {
    key[i] = static_cast<std::uint8_t>(0xf0 + i);
    secret[i] = static_cast<std::uint8_t>(i * 7);
  }
  const E2eeEnrollPayload payload = new_e2ee_enroll_payload(key, secret);
  EXPECT_EQ(payload.v, 1);
  EXPECT_EQ(payload.kind, "e2ee-enroll");
  EXPECT_EQ(payload.daemon_pub.size(), 43u);
  EXPECT_EQ(payload.secret.size(), 43u);
  EXPECT_EQ(*core::base64url_decode(payload.daemon_pub), core::Bytes(key.begin(), key.end()));
  const std::string encoded = encode_e2ee_enroll_payload(payload);
  EXPECT_EQ(encoded.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(decoded(encoded), "{\"v\":1,\"kind\":\"e2ee-enroll\",\"daemonPub\":\"" + payload.daemon_pub +
                                  "\",\"secret\":\"" + payload.secret + "\"}");
  EXPECT_EQ(e2ee_enroll_link(encoded), std::string(core::kE2eeEnrollPageUrl) + "?p=" + encoded);
  EXPECT_TRUE(core::kE2eeEnrollPageUrl.ends_with("/e2ee"));
}

}  // namespace
}  // namespace qv::pairing
