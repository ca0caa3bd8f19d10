#include "e2ee/key_schedule.h"

#include <array>
#include <cstdint>
#include <span>

#include "core/random.h"
#include "e2ee/e2ee_labels.h"

namespace qv::e2ee {

core::X25519KeyPair generate_ephemeral_keypair() {
  core::X25519KeyPair pair;
  core::fill_random(pair.secret.mutable_bytes());
  pair.public_key = x25519_public_of(pair.secret);
  return pair;
}

std::expected<E2eeSessionKeys, E2eeError> derive_e2ee_session_keys(const E2eeIdentity& identity,
                                                                   const core::X25519KeyPair& ephemeral,
                                                                   const core::X25519PublicKey& device_static,
                                                                   const core::X25519PublicKey& device_ephemeral,
                                                                   std::string_view device_id) {
  // The shared secrets wipe themselves when these go out of scope, on every path.
  auto dh1 = core::x25519_shared_secret(ephemeral.secret, device_ephemeral);
  auto dh2 = core::x25519_shared_secret(ephemeral.secret, device_static);
  auto dh3 = core::x25519_shared_secret(identity.secret, device_ephemeral);
  // An all-zero term (a device key of small order) is refused by the core.
  if (!dh1 || !dh2 || !dh3) return std::unexpected(E2eeError{.kind = E2eeError::Kind::NonContributoryDh});

  E2eeSessionKeys keys;
  core::Sha256 transcript;
  transcript.update(core::as_bytes(E2EE_TRANSCRIPT_LABEL));
  transcript.update(core::as_bytes(device_id));
  transcript.update(identity.public_key);
  transcript.update(device_static);
  transcript.update(device_ephemeral);
  transcript.update(ephemeral.public_key);
  keys.transcript_hash = transcript.finish();

  std::array<std::uint8_t, 96> ikm;
  std::array<std::uint8_t, 64> okm;
  std::copy(dh1->bytes().begin(), dh1->bytes().end(), ikm.begin());
  std::copy(dh2->bytes().begin(), dh2->bytes().end(), ikm.begin() + 32);
  std::copy(dh3->bytes().begin(), dh3->bytes().end(), ikm.begin() + 64);
  auto derived = core::hkdf_sha256(ikm, keys.transcript_hash, core::as_bytes(E2EE_KEYS_LABEL), okm);
  core::secure_wipe(ikm);
  if (!derived) {
    core::secure_wipe(okm);
    return std::unexpected(E2eeError{.kind = E2eeError::Kind::KeyDerivation, .detail = derived.error().message});
  }
  std::copy(okm.begin(), okm.begin() + 32, keys.device_to_daemon_key.mutable_bytes().begin());
  std::copy(okm.begin() + 32, okm.end(), keys.daemon_to_device_key.mutable_bytes().begin());
  core::secure_wipe(okm);
  return keys;
}

core::Sha256Digest e2ee_confirm_tag(const core::SecretKey& key, const core::Sha256Digest& transcript_hash) {
  std::array<std::uint8_t, E2EE_CONFIRM_LABEL.size() + 32> message;
  std::copy(E2EE_CONFIRM_LABEL.begin(), E2EE_CONFIRM_LABEL.end(), message.begin());
  std::copy(transcript_hash.begin(), transcript_hash.end(), message.begin() + E2EE_CONFIRM_LABEL.size());
  return core::hmac_sha256(key.view(), message);
}

}  // namespace qv::e2ee
