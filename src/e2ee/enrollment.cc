#include "e2ee/enrollment.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/base64.h"
#include "core/log.h"
#include "core/random.h"
#include "e2ee/e2ee_labels.h"
#include "e2ee/log_target.h"
#include "e2ee/verification_phrase.h"
#include "pairing/pairing_context.h"

namespace qv::e2ee {
namespace {

using protocol::EnrollOutcome;

// The name of the paired, not revoked device with exactly this id.
std::optional<std::string> paired_device_name(pairing::PairingContext& pairing, std::string_view device_id) {
  auto store = pairing.store.lock();
  for (const pairing::PairedDevice& device : store->devices) {
    if (device.device_id == device_id && !device.revoked) return device.device_name;
  }
  return std::nullopt;
}

// The MAC check and the slot's update under one hold of its lock, so exactly
// one verification can use a ceremony up and every wrong MAC is counted.
std::expected<void, EnrollOutcome> use_ceremony(const E2eeContext& context, std::string_view device_id,
                                                core::ByteView device_key, core::ByteView mac) {
  auto slot = context.enrollment.lock();
  if (!*slot) return std::unexpected(EnrollOutcome::NoCeremony);
  E2eeEnrollment& ceremony = **slot;
  if (context.clock() >= ceremony.expires_at) {
    slot->reset();
    return std::unexpected(EnrollOutcome::Expired);
  }
  core::Sha256Digest expected = enrollment_mac(ceremony.secret.view(), device_id, device_key);
  const bool right = mac.size() == expected.size() && core::constant_time_equal(mac, expected);
  core::secure_wipe(expected);
  if (right) {
    slot->reset();
    return {};
  }
  if (++ceremony.failures >= kEnrollmentAttempts) {
    slot->reset();
    return std::unexpected(EnrollOutcome::TooManyAttempts);
  }
  return std::unexpected(EnrollOutcome::BadMac);
}

void notify_ceremony(pairing::PairingContext& pairing, std::string device_name, std::vector<std::string> words) {
  auto notifier = pairing.e2ee_ceremony_notifier.lock();
  std::optional<async::Sender<pairing::E2eeEnrolledNotice>> sender = std::exchange(*notifier, std::nullopt);
  // A command that has gone makes the send fail; the phone is enrolled anyway.
  if (sender) (void)sender->send(pairing::E2eeEnrolledNotice{std::move(device_name), std::move(words)});
}

}  // namespace

core::SecretKey open_e2ee_enrollment(const E2eeContext& context) {
  core::SecretKey secret(core::random_bytes_32());
  auto slot = context.enrollment.lock();
  *slot = E2eeEnrollment{.secret = secret, .expires_at = context.clock() + kEnrollmentWindow, .failures = 0};
  return secret;
}

void cancel_e2ee_enrollment(const E2eeContext& context) { context.enrollment.lock()->reset(); }

core::Sha256Digest enrollment_mac(core::ByteView secret, std::string_view device_id, core::ByteView device_public_key) {
  core::Bytes input;
  input.reserve(E2EE_ENROLL_LABEL.size() + device_id.size() + device_public_key.size());
  const core::ByteView label = core::as_bytes(E2EE_ENROLL_LABEL);
  const core::ByteView id = core::as_bytes(device_id);
  input.insert(input.end(), label.begin(), label.end());
  input.insert(input.end(), id.begin(), id.end());
  input.insert(input.end(), device_public_key.begin(), device_public_key.end());
  return core::hmac_sha256(secret, input);
}

std::expected<std::vector<std::string>, EnrollOutcome> verify_e2ee_enrollment(
    const E2eeContext& context, const E2eeIdentity& identity, std::string_view device_id,
    std::string_view device_pubkey, std::string_view mac) {
  auto device_key = core::base64url_decode(device_pubkey);
  if (!device_key || device_key->size() != 32) return std::unexpected(EnrollOutcome::BadMac);
  auto mac_bytes = core::base64url_decode(mac);
  if (!mac_bytes) return std::unexpected(EnrollOutcome::BadMac);
  pairing::PairingContext& pairing = *context.pairing;
  std::optional<std::string> device_name = paired_device_name(pairing, device_id);
  if (!device_name) return std::unexpected(EnrollOutcome::UnknownDevice);

  if (auto used = use_ceremony(context, device_id, *device_key, *mac_bytes); !used) {
    return std::unexpected(used.error());
  }

  std::expected<void, pairing::PairingStoreError> enabled;
  {
    auto store = pairing.store.lock();
    enabled = pairing::enable_device_e2ee(*store, device_id, device_pubkey);
  }
  if (!enabled) {
    core::log::error(kPairingLogTarget, "e2ee enable failed after a verified enrollment",
                     {{"error", enabled.error().message()}, {"device_id", device_id}});
    const auto kind = enabled.error().kind;
    const bool gone = kind == pairing::PairingStoreError::Kind::UnknownDevice ||
                      kind == pairing::PairingStoreError::Kind::RevokedDevice;
    return std::unexpected(gone ? EnrollOutcome::UnknownDevice : EnrollOutcome::NoCeremony);
  }

  std::vector<std::string> words = verification_words(identity.public_key, *device_key);
  core::log::info(kPairingLogTarget, "e2ee enrolled for paired device", {{"device_id", device_id}});
  notify_ceremony(pairing, std::move(*device_name), words);
  return words;
}

}  // namespace qv::e2ee
