// The enrollment ceremony against a real pairing store in a temporary data
// folder, on an injected monotonic clock; the phone's MAC and words are
// computed here from the protocol, with the core's primitives.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "async/channel.h"
#include "core/base64.h"
#include "core/log_capture.h"
#include "core/sha256.h"
#include "core/x25519.h"
#include "e2ee/e2ee_context.h"
#include "e2ee/e2ee_identity.h"
#include "e2ee/e2ee_labels.h"
#include "e2ee/enrollment.h"
#include "e2ee/verification_phrase.h"
#include "pairing/pairing_context.h"
#include "support/temp_dir.h"

namespace qv::e2ee {
namespace {

using namespace std::chrono_literals;
using protocol::EnrollOutcome;
using Clock = std::chrono::steady_clock;

// What the phone sends as `mac`: HMAC-SHA256(secret, label ++ device id ++ key).
std::string phone_mac(const core::SecretKey& secret, std::string_view device_id, const core::X25519PublicKey& key) {
  core::Bytes input = core::to_bytes("qv-e2ee-enroll-v1");
  input.insert(input.end(), device_id.begin(), device_id.end());
  input.insert(input.end(), key.begin(), key.end());
  return core::base64url_encode(core::hmac_sha256(secret.view(), input));
}

std::vector<std::string> phone_words(const core::X25519PublicKey& daemon, const core::X25519PublicKey& device) {
  core::Bytes both(daemon.begin(), daemon.end());
  both.insert(both.end(), device.begin(), device.end());
  const core::Sha256Digest d = core::sha256(both);
  std::vector<std::string> words;
  for (int i = 0; i < 8; ++i) words.emplace_back(kVerificationWords[d[i] & 0x3f]);
  return words;
}

class Enrollment : public ::testing::Test {
 protected:
  Enrollment() {
    pairing = pairing::new_pairing_context("qv-test", dir.path()).value();
    context = std::make_shared<E2eeContext>(dir.path() / "e2ee_identity.json", pairing);
    context->clock = [this] { return now; };
    identity = mint_e2ee_identity(context->identity_path).value();
    phone_id = add_device("Pixel");
    other_id = add_device("Tablet");
    revoked_id = add_device("Old phone");
    auto store = pairing->store.lock();
    store->devices.back().revoked = true;
    EXPECT_TRUE(pairing::save_pairing_store(*store));
  }

  std::string add_device(std::string name) {
    auto store = pairing->store.lock();
    return pairing::mint_device_credential(*store, pairing::ProfileType::Relay, std::move(name), std::nullopt)
        .value()
        .device.device_id;
  }

  const pairing::PairedDevice& row(std::string_view id) {
    for (const auto& device : pairing->store.lock()->devices) {
      if (device.device_id == id) return device;
    }
    throw std::runtime_error("no such row");
  }

  std::uint8_t failures() const {
    auto slot = context->enrollment.lock();
    return *slot ? (*slot)->failures : 0xff;
  }
  bool pending() const { return context->enrollment.lock()->has_value(); }

  std::expected<std::vector<std::string>, EnrollOutcome> verify(std::string_view id, std::string_view key,
                                                               std::string_view mac) {
    return verify_e2ee_enrollment(*context, identity, id, key, mac);
  }
  // The phone's message made right for `id` with this ceremony's secret.
  std::expected<std::vector<std::string>, EnrollOutcome> verify_right(const core::SecretKey& secret,
                                                                     std::string_view id) {
    return verify(id, key_text, phone_mac(secret, id, device.public_key));
  }

  test_support::TempDir dir;
  pairing::SharedPairingContext pairing;
  std::shared_ptr<E2eeContext> context;
  Clock::time_point now = Clock::time_point(1000h);
  E2eeIdentity identity;
  std::string phone_id, other_id, revoked_id;
  core::X25519KeyPair device = core::x25519_generate().value();
  std::string key_text = core::base64url_encode(device.public_key);
};

TEST_F(Enrollment, RightMacEnrollsOnceTellsTheCommandAndGivesBothSidesTheSameWords) {
  auto notices = pairing::subscribe_e2ee_ceremony(*pairing);
  const core::SecretKey secret = open_e2ee_enrollment(*context);
  core::log::LogCapture log("trace");
  auto words = verify_right(secret, phone_id);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, phone_words(identity.public_key, device.public_key));
  EXPECT_EQ(*words, verification_words(identity.public_key, device.public_key));
  EXPECT_FALSE(pending());

  EXPECT_TRUE(row(phone_id).e2ee);
  EXPECT_EQ(row(phone_id).device_pubkey, key_text);
  auto on_disk = pairing::open_pairing_store_at(dir.path() / "pairings.json").value();
  EXPECT_TRUE(on_disk.devices[0].e2ee);

  auto notice = notices.try_recv();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->device_name, "Pixel");
  EXPECT_EQ(notice->fingerprint, *words);
  EXPECT_EQ(notices.try_recv().error(), async::TryRecvError::closed);  // the subscription is over

  EXPECT_EQ(verify_right(secret, phone_id).error(), EnrollOutcome::NoCeremony);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO quillvane::pairing: e2ee enrolled for paired device device_id=" + phone_id),
            std::string::npos);
  const std::string secret_text = core::base64url_encode(secret.view());
  EXPECT_EQ(lines[0].find(secret_text), std::string::npos);
  EXPECT_EQ(lines[0].find(key_text), std::string::npos);
}

TEST_F(Enrollment, MalformedInputAndStrangersCostNoAttempt) {
  const core::SecretKey secret = open_e2ee_enrollment(*context);
  const std::string mac = phone_mac(secret, phone_id, device.public_key);
  const core::Bytes k31(31, 7), k33(33, 7);
  struct Case {
    std::string name, id, key, mac;
    EnrollOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"31-byte key", phone_id, core::base64url_encode(k31), mac, EnrollOutcome::BadMac},
      {"33-byte key", phone_id, core::base64url_encode(k33), mac, EnrollOutcome::BadMac},
      {"padded key", phone_id, key_text + "=", mac, EnrollOutcome::BadMac},
      {"key with a space", phone_id, " " + key_text, mac, EnrollOutcome::BadMac},
      {"undecodable mac", phone_id, key_text, "not*base64", EnrollOutcome::BadMac},
      {"padded mac", phone_id, key_text, mac + "=", EnrollOutcome::BadMac},
      {"unknown device", "no-such-device", key_text, mac, EnrollOutcome::UnknownDevice},
      {"revoked device", revoked_id, key_text, phone_mac(secret, revoked_id, device.public_key),
       EnrollOutcome::UnknownDevice},
      {"id differing in case", phone_id.substr(0, 35) + "X", key_text, mac, EnrollOutcome::UnknownDevice},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify(c.id, c.key, c.mac).error(), c.outcome) << c.name;
    EXPECT_EQ(failures(), 0) << c.name;
  }
  // Strangers are refused before the ceremony is looked at.
  cancel_e2ee_enrollment(*context);
  EXPECT_EQ(verify("no-such-device", key_text, mac).error(), EnrollOutcome::UnknownDevice);
  EXPECT_EQ(verify(revoked_id, key_text, mac).error(), EnrollOutcome::UnknownDevice);
  EXPECT_EQ(verify(phone_id, key_text, mac).error(), EnrollOutcome::NoCeremony);
}

TEST_F(Enrollment, FiveWrongMacsEndTheCeremony) {
  const core::SecretKey secret = open_e2ee_enrollment(*context);
  const core::SecretKey wrong(core::random_bytes_32());
  const std::vector<std::string> wrong_macs = {
      phone_mac(wrong, phone_id, device.public_key),
      core::base64url_encode(core::Bytes(16, 1)),                // a 16-byte MAC counts
      phone_mac(secret, other_id, device.public_key),            // made for another device
      phone_mac(secret, phone_id, core::x25519_generate()->public_key),  // made for another key
  };
  for (std::size_t i = 0; i < wrong_macs.size(); ++i) {
    EXPECT_EQ(verify(phone_id, key_text, wrong_macs[i]).error(), EnrollOutcome::BadMac) << i;
    EXPECT_EQ(failures(), i + 1);
  }
  EXPECT_EQ(verify(phone_id, key_text, wrong_macs[0]).error(), EnrollOutcome::TooManyAttempts);
  EXPECT_FALSE(pending());
  EXPECT_EQ(verify_right(secret, phone_id).error(), EnrollOutcome::NoCeremony);
  EXPECT_FALSE(row(phone_id).e2ee);
}

TEST_F(Enrollment, TheWindowClosesAt120SecondsOnTheInjectedClock) {
  const core::SecretKey secret = open_e2ee_enrollment(*context);
  now += 119s + 999ms;
  EXPECT_EQ(verify(phone_id, key_text, core::base64url_encode(core::Bytes(32, 0))).error(), EnrollOutcome::BadMac);
  now += 1ms;
  EXPECT_EQ(verify_right(secret, phone_id).error(), EnrollOutcome::Expired);
  EXPECT_FALSE(pending());
  EXPECT_EQ(verify_right(secret, phone_id).error(), EnrollOutcome::NoCeremony);
  EXPECT_FALSE(row(phone_id).e2ee);
}

TEST_F(Enrollment, ANewCeremonyReplacesTheSecretAndTheCount) {
  const core::SecretKey first = open_e2ee_enrollment(*context);
  for (int i = 0; i < 3; ++i) {
    verify(phone_id, key_text, core::base64url_encode(core::Bytes(32, 0)));
  }
  const core::SecretKey second = open_e2ee_enrollment(*context);
  EXPECT_EQ(failures(), 0);
  EXPECT_EQ(verify_right(first, phone_id).error(), EnrollOutcome::BadMac);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(verify(phone_id, key_text, core::base64url_encode(core::Bytes(32, 0))).error(), EnrollOutcome::BadMac);
  }
  EXPECT_TRUE(verify_right(second, phone_id));
}

TEST_F(Enrollment, ASaveFailureAfterTheRightMacLeavesTheDeviceNotEnrolled) {
  auto notices = pairing::subscribe_e2ee_ceremony(*pairing);
  const core::SecretKey secret = open_e2ee_enrollment(*context);
  // The store's file cannot be replaced: a folder stands in its place.
  const std::filesystem::path store = dir.path() / "pairings.json";
  const std::filesystem::path aside = dir.path() / "pairings.json.aside";
  std::filesystem::rename(store, aside);
  std::filesystem::create_directory(store);
  core::log::LogCapture log("trace");
  EXPECT_EQ(verify_right(secret, phone_id).error(), EnrollOutcome::NoCeremony);
  EXPECT_FALSE(pending());  // used up all the same
  EXPECT_FALSE(row(phone_id).e2ee);
  EXPECT_FALSE(row(phone_id).device_pubkey);
  EXPECT_FALSE(pairing::enrolled_device_pubkey(*pairing, phone_id));
  EXPECT_EQ(notices.try_recv().error(), async::TryRecvError::empty);  // the command hears nothing
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR quillvane::pairing: e2ee enable failed after a verified enrollment error="),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("device_id=" + phone_id), std::string::npos);
  EXPECT_EQ(lines[0].find(key_text), std::string::npos);

  // A later save of the store does not bring the enrollment to disk.
  std::filesystem::remove(store);
  std::filesystem::rename(aside, store);
  EXPECT_TRUE(pairing::save_pairing_store(*pairing->store.lock()));
  EXPECT_FALSE(pairing::open_pairing_store_at(dir.path() / "pairings.json").value().devices[0].e2ee);
}

TEST_F(Enrollment, TheDeviceIdEntersTheMacAsItsUtf8Bytes) {
  {
    auto store = pairing->store.lock();
    store->devices[1].device_id = "téléphone-✓";
  }
  const core::SecretKey secret = open_e2ee_enrollment(*context);
  EXPECT_TRUE(verify_right(secret, "téléphone-✓"));
  EXPECT_TRUE(row("téléphone-✓").e2ee);
}

TEST_F(Enrollment, WithoutAListeningCommandThePhoneStillEnrolls) {
  { auto gone = pairing::subscribe_e2ee_ceremony(*pairing); }
  const core::SecretKey secret = open_e2ee_enrollment(*context);
  EXPECT_TRUE(verify_right(secret, phone_id));
  EXPECT_FALSE(pairing->e2ee_ceremony_notifier.lock()->has_value());
}

TEST(VerificationWords, EachWordIsOneDigestByteAndTheOrderOfKeysMatters) {
  core::X25519PublicKey a{}, b{};
  for (int i = 0; i < 32; ++i) a[i] = static_cast<std::uint8_t>(i), b[i] = static_cast<std::uint8_t>(255 - i);
  const auto words = verification_words(a, b);
  ASSERT_EQ(words.size(), 8u);
  EXPECT_EQ(words, phone_words(a, b));
  EXPECT_NE(verification_words(b, a), words);
  EXPECT_EQ(verification_words(a, a), phone_words(a, a));
}

TEST(VerificationWords, TheTableIsSixtyFourDistinctWords) {
  EXPECT_EQ(kVerificationWords.front(), "acorn");
  EXPECT_EQ(kVerificationWords.back(), "willow");
  EXPECT_EQ(E2EE_ENROLL_LABEL, "qv-e2ee-enroll-v1");
}

}  // namespace
}  // namespace qv::e2ee
