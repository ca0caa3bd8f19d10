// The daemon's side of "e2ee", "e2ee_status" and "e2ee_rotate" on the relay
// run's control endpoint, with an end-to-end-encryption context in a
// temporary data directory; the phone's enrollment is played by the
// ceremony's own verification, as the client handler calls it.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base64.h"
#include "core/hex.h"
#include "core/link_pages.h"
#include "core/log_capture.h"
#include "core/sha256.h"
#include "core/time.h"
#include "core/x25519.h"
#include "e2ee/e2ee_identity.h"
#include "e2ee/enrollment.h"
#include "json/writer.h"
#include "relay_control_fixture.h"
#include "support/text_file.h"

namespace qv::control::testing {
namespace {

using Lines = std::vector<std::string>;

using test_support::read_text;

class E2eeControl : public RelayControlTest {
 protected:
  void start_with(std::chrono::milliseconds ceremony_wait = std::chrono::milliseconds(120000)) {
    ControlTimings timings = fast_timings();
    timings.e2ee_ceremony_wait = ceremony_wait;
    start(timings, /*with_e2ee=*/true);
  }

  fs::path identity_path() const { return config_dir() / "e2ee_identity.json"; }

  std::string add_device(std::string name, bool enrolled = false, bool revoked = false) {
    auto store = pairing->store.lock();
    auto minted = pairing::mint_device_credential(*store, pairing::ProfileType::Relay, std::move(name), std::nullopt);
    EXPECT_TRUE(minted);
    if (enrolled) {
      EXPECT_TRUE(pairing::enable_device_e2ee(*store, minted->device.device_id,
                                              core::base64url_encode(core::x25519_generate()->public_key)));
    }
    store->devices.back().revoked = revoked;
    EXPECT_TRUE(pairing::save_pairing_store(*store));
    return minted->device.device_id;
  }

  // A ceremony connection up to its "e2ee_ready", parsed.
  std::pair<RawClient, Json> open_ceremony() {
    RawClient client = authed();
    EXPECT_TRUE(client.send("{\"cmd\":\"e2ee\",\"local\":false}\n"));
    auto line = client.read_line();
    EXPECT_TRUE(line);
    return {std::move(client), json::parse(line.value_or("null")).value_or(Json())};
  }

  // The secret the link carries.
  core::SecretKey link_secret(const Json& ready) {
    const std::string url = ready.value("url", "");
    auto payload = json::parse(core::to_string(*core::base64url_decode(url.substr(url.find("?p=") + 3))));
    core::SecretKey secret;
    auto bytes = *core::base64url_decode((*payload)["secret"].get<std::string>());
    std::copy(bytes.begin(), bytes.end(), secret.mutable_bytes().begin());
    return secret;
  }

  std::string phone_mac(const core::SecretKey& secret, std::string_view id, const core::X25519PublicKey& key) {
    core::Bytes input = core::to_bytes("qv-e2ee-enroll-v1");
    input.insert(input.end(), id.begin(), id.end());
    input.insert(input.end(), key.begin(), key.end());
    return core::base64url_encode(core::hmac_sha256(secret.view(), input));
  }
};

TEST_F(E2eeControl, StatusOfAFreshDirectoryThenACeremonyThatEnrollsAPhone) {
  start_with();
  const std::string phone = add_device("Pixel 9");
  add_device("Old phone", false, /*revoked=*/true);
  {
    core::log::LogCapture log("trace");
    EXPECT_EQ(ask("{\"cmd\":\"e2ee_status\",\"local\":false}"),
              Lines{"{\"event\":\"e2ee_status\",\"identity_fingerprint\":null,\"devices\":[{\"device_id\":\"" + phone +
                    "\",\"device_name\":\"Pixel 9\",\"e2ee\":false}]}\n"});
    EXPECT_FALSE(log.contains("e2ee identity"));
  }
  EXPECT_FALSE(fs::exists(identity_path()));

  const auto before = std::chrono::system_clock::now();
  auto [tool, ready] = open_ceremony();
  ASSERT_EQ(ready.value("event", ""), "e2ee_ready") << ready;
  auto identity = e2ee::load_e2ee_identity(identity_path());
  ASSERT_TRUE(identity && *identity);  // the first ceremony minted it
  const std::string daemon_pub = core::base64url_encode((*identity)->public_key);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ready.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "payload_b64", "url", "daemon_pub_b64", "expires_at"}));
  EXPECT_EQ(ready["url"], std::string(core::kE2eeEnrollPageUrl) + "?p=" + ready["payload_b64"].get<std::string>());
  EXPECT_EQ(ready["daemon_pub_b64"], daemon_pub);
  auto payload = json::parse(core::to_string(*core::base64url_decode(ready["payload_b64"].get<std::string>())));
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["v"], 1);
  EXPECT_EQ((*payload)["kind"], "e2ee-enroll");
  EXPECT_EQ((*payload)["daemonPub"], daemon_pub);
  EXPECT_EQ((*payload)["secret"].get<std::string>().size(), 43u);
  const auto expires = core::parse_rfc3339(ready["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  EXPECT_GE(*expires, before + std::chrono::seconds(119));
  EXPECT_LE(*expires, std::chrono::system_clock::now() + std::chrono::seconds(121));

  const core::X25519KeyPair key = core::x25519_generate().value();
  auto words = e2ee::verify_e2ee_enrollment(*e2ee_context, **identity, phone, core::base64url_encode(key.public_key),
                                            phone_mac(link_secret(ready), phone, key.public_key));
  ASSERT_TRUE(words);
  auto enrolled = tool.read_line();
  ASSERT_TRUE(enrolled);
  Json expected{{"event", "e2ee_enrolled"}, {"device_name", "Pixel 9"}, {"fingerprint", *words}};
  EXPECT_EQ(*enrolled, json::dump(expected) + "\n");
  EXPECT_TRUE(tool.closed_within());

  auto status = json::parse(ask("{\"cmd\":\"e2ee_status\",\"local\":false}").at(0)).value();
  EXPECT_EQ(status["identity_fingerprint"], core::to_hex(core::ByteView((*identity)->public_key).first(8)));
  EXPECT_EQ(status["devices"][0]["e2ee"], true);
  EXPECT_EQ(status["devices"].size(), 1u);
}

TEST_F(E2eeControl, NoPhoneInTheWindowGivesExpired) {
  start_with(std::chrono::milliseconds(50));
  auto [tool, ready] = open_ceremony();
  EXPECT_EQ(ready.value("event", ""), "e2ee_ready");
  EXPECT_EQ(tool.read_line(), "{\"event\":\"expired\",\"reason\":\"ttl\"}\n");
  EXPECT_TRUE(tool.closed_within());
}

TEST_F(E2eeControl, ASecondCeremonyOrTheToolItselfEndsTheFirstSilently) {
  start_with();
  auto [first, first_ready] = open_ceremony();
  auto [second, second_ready] = open_ceremony();
  EXPECT_TRUE(first.closed_within());
  EXPECT_EQ(first.unread(), "");
  // The first link no longer works.
  const std::string phone = add_device("Pixel");
  const core::X25519KeyPair key = core::x25519_generate().value();
  auto identity = e2ee::load_e2ee_identity(identity_path()).value().value();
  EXPECT_EQ(e2ee::verify_e2ee_enrollment(*e2ee_context, identity, phone, core::base64url_encode(key.public_key),
                                         phone_mac(link_secret(first_ready), phone, key.public_key))
                .error(),
            protocol::EnrollOutcome::BadMac);
  // A line from the tool ends the second.
  ASSERT_TRUE(second.send("bye\n"));
  EXPECT_TRUE(second.closed_within());
  EXPECT_EQ(second.unread(), "");
}

TEST_F(E2eeControl, RotationEndsTheCeremonyAndClearsEveryEnrollment) {
  start_with();
  add_device("Enrolled", true);
  add_device("Revoked enrolled", true, true);
  add_device("Plain");
  auto [tool, ready] = open_ceremony();
  const std::string old_key = read_text(identity_path());
  core::log::LogCapture log("trace");
  EXPECT_EQ(ask("{\"cmd\":\"e2ee_rotate\",\"local\":false}"), Lines{"{\"event\":\"e2ee_rotated\"}\n"});
  EXPECT_TRUE(tool.closed_within());
  EXPECT_EQ(tool.unread(), "");
  EXPECT_NE(read_text(identity_path()), old_key);
  EXPECT_FALSE(e2ee_context->enrollment.lock()->has_value());
  const auto on_disk = pairing::open_pairing_store_at(config_dir() / "pairings.json");
  ASSERT_TRUE(on_disk);
  for (const auto& device : on_disk->devices) {
    EXPECT_FALSE(device.e2ee || device.device_pubkey || device.e2ee_enabled_at) << device.device_name;
  }
  EXPECT_TRUE(log.contains("INFO quillvane::pair_socket: e2ee identity rotated; every E2EE phone must re-enroll reset_devices=2"))
      << ::testing::PrintToString(log.lines());
}

TEST_F(E2eeControl, ARotationThatCannotBeSavedFails) {
  start_with();
  const std::string enrolled = add_device("Enrolled", true);
  ASSERT_TRUE(e2ee::mint_e2ee_identity(identity_path()));
  // The new identity cannot be written (a folder stands in the file's
  // place, the file beside it): nothing changes.
  const std::string identity_before = read_text(identity_path());
  const fs::path identity_aside = identity_path().string() + ".aside";
  fs::rename(identity_path(), identity_aside);
  fs::create_directory(identity_path());
  {
    core::log::LogCapture log("trace");
    EXPECT_EQ(ask("{\"cmd\":\"e2ee_rotate\",\"local\":false}"),
              Lines{"{\"event\":\"error\",\"reason\":\"e2ee_rotate_failed\"}\n"});
    EXPECT_TRUE(log.contains("ERROR quillvane::pair_socket: e2ee identity rotation failed error="));
  }
  fs::remove(identity_path());
  fs::rename(identity_aside, identity_path());
  EXPECT_EQ(read_text(identity_path()), identity_before);
  EXPECT_TRUE(pairing::enrolled_device_pubkey(*pairing, enrolled));

  // The devices' reset cannot be saved: a failure, never "e2ee_rotated".
  fs::rename(config_dir() / "pairings.json", config_dir() / "pairings.json.aside");
  fs::create_directory(config_dir() / "pairings.json");
  core::log::LogCapture log("trace");
  EXPECT_EQ(ask("{\"cmd\":\"e2ee_rotate\",\"local\":false}"),
            Lines{"{\"event\":\"error\",\"reason\":\"e2ee_rotate_failed\"}\n"});
  EXPECT_TRUE(log.contains("ERROR quillvane::pair_socket: e2ee identity rotation failed error=\"pairing store"))
      << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains("e2ee identity rotated"));
}

TEST_F(E2eeControl, ADamagedIdentityIsReportedAndLeftAsItIs) {
  start_with();
  { std::ofstream(identity_path()) << "{\"schema_version\":1}"; }
  {
    core::log::LogCapture log("trace");
    EXPECT_EQ(ask("{\"cmd\":\"e2ee\",\"local\":false}"), Lines{"{\"event\":\"error\",\"reason\":\"e2ee_identity\"}\n"});
    EXPECT_TRUE(log.contains("ERROR quillvane::pair_socket: e2ee identity unavailable; refusing ceremony error="));
  }
  EXPECT_EQ(read_text(identity_path()), "{\"schema_version\":1}");
  EXPECT_FALSE(e2ee_context->enrollment.lock()->has_value());
  core::log::LogCapture log("trace");
  EXPECT_EQ(ask("{\"cmd\":\"e2ee_status\",\"local\":false}"),
            Lines{"{\"event\":\"e2ee_status\",\"identity_fingerprint\":null,\"devices\":[]}\n"});
  EXPECT_TRUE(log.contains("WARN quillvane::pair_socket: e2ee identity unreadable for status error="));

  // A path that cannot be read as a file is not "no identity" either: no mint.
  fs::remove(identity_path());
  fs::create_directory(identity_path());
  EXPECT_EQ(ask("{\"cmd\":\"e2ee\",\"local\":false}"), Lines{"{\"event\":\"error\",\"reason\":\"e2ee_identity\"}\n"});
  EXPECT_TRUE(fs::is_directory(identity_path()));
}

}  // namespace
}  // namespace qv::control::testing
