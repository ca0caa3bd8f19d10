// Minting and checking device credentials. The credential is 32 random bytes
// as base64url text; only that text is ever used (the digest is taken over the
// text, a presented credential is never decoded).
#include <array>
#include <cstdint>

#include "core/base64.h"
#include "core/secret.h"
#include "core/sha256.h"
#include "core/time.h"
#include "core/uuid.h"
#include "pairing/pairing_store.h"

namespace qv::pairing {
namespace {

core::Sha256Digest credential_digest(core::ByteView salt, std::string_view credential, core::Bytes& scratch) {
  scratch.assign(salt.begin(), salt.end());
  const core::ByteView text = core::as_bytes(credential);
  scratch.insert(scratch.end(), text.begin(), text.end());
  return core::sha256(scratch);
}

PairingStoreError rng_error() { return PairingStoreError{PairingStoreError::Kind::Rng, {}, {}}; }

}  // namespace

std::expected<MintedDevice, PairingStoreError> mint_device_credential(PairingStore& store, ProfileType profile_type,
                                                                      std::string device_name,
                                                                      std::optional<std::string> device_pubkey,
                                                                      RandomFill fill) {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 16> id_bytes{};
  if (!fill(secret) || !fill(salt)) {
    core::secure_wipe(secret);
    return std::unexpected(rng_error());
  }
  std::string credential = core::base64url_encode(secret);
  core::secure_wipe(secret);
  core::Bytes scratch;
  const core::Sha256Digest digest = credential_digest(salt, credential, scratch);
  core::secure_wipe(scratch);
  std::string created = core::now_rfc3339();
  // The id draw reports like the other two: a device id must never be made
  // from anything but fresh randomness.
  if (!fill(id_bytes)) {
    core::secure_wipe({reinterpret_cast<std::uint8_t*>(credential.data()), credential.size()});
    return std::unexpected(rng_error());
  }

  store.devices.push_back(PairedDevice{
      .device_id = core::Uuid::v4_from_random(id_bytes).hyphenated(),
      .device_name = std::move(device_name),
      .profile_type = profile_type,
      .credential_salt = core::base64url_encode(salt),
      .credential_hash = core::base64url_encode(digest),
      .device_pubkey = std::move(device_pubkey),
      .created_at = created,
      .last_seen_at = created,
  });
  if (auto saved = save_pairing_store(store); !saved) {
    // Nobody will ever hold this credential: the row must not stay behind to
    // be counted, listed and written by a later save.
    store.devices.pop_back();
    core::secure_wipe({reinterpret_cast<std::uint8_t*>(credential.data()), credential.size()});
    return std::unexpected(std::move(saved.error()));
  }
  return MintedDevice{store.devices.back(), std::move(credential)};
}

const PairedDevice* find_device_by_credential(const PairingStore& store, std::string_view credential) {
  core::Bytes scratch;
  scratch.reserve(16 + credential.size());
  const PairedDevice* found = nullptr;
  for (const PairedDevice& device : store.devices) {
    if (device.revoked) continue;
    auto salt = core::base64url_decode(device.credential_salt);
    if (!salt) continue;
    auto hash = core::base64url_decode(device.credential_hash);
    if (!hash) continue;
    const core::Sha256Digest digest = credential_digest(*salt, credential, scratch);
    if (hash->size() != digest.size()) continue;
    if (core::constant_time_equal(*hash, digest)) {
      found = &device;
      break;
    }
  }
  core::secure_wipe(scratch);
  return found;
}

}  // namespace qv::pairing
