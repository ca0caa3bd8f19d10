// The handshake's key agreement, the daemon as responder: three X25519 terms
// (ephemeral-ephemeral, ephemeral-device static, identity-device ephemeral),
// a transcript hash over both sides' keys and the device id, and HKDF-SHA256
// into one key for each direction.
#pragma once

#include <expected>
#include <string_view>

#include "core/secret.h"
#include "core/sha256.h"
#include "core/x25519.h"
#include "e2ee/e2ee_error.h"
#include "e2ee/e2ee_identity.h"

namespace qv::e2ee {

struct E2eeSessionKeys {
  core::SecretKey device_to_daemon_key;
  core::SecretKey daemon_to_device_key;
  core::Sha256Digest transcript_hash{};
};

// A fresh key pair: 32 bytes from the OS random source (a failure of the
// source ends the process with "OS CSPRNG failure"), public = X25519(secret, 9).
core::X25519KeyPair generate_ephemeral_keypair();

// NonContributoryDh when any of the three terms is refused (all three are
// computed first); KeyDerivation if HKDF fails. The daemon's public keys are
// the ones that belong to the two secrets (a loaded identity's is checked
// against its secret). Every shared secret is wiped before returning.
std::expected<E2eeSessionKeys, E2eeError> derive_e2ee_session_keys(const E2eeIdentity& identity,
                                                                   const core::X25519KeyPair& ephemeral,
                                                                   const core::X25519PublicKey& device_static,
                                                                   const core::X25519PublicKey& device_ephemeral,
                                                                   std::string_view device_id);

// HMAC-SHA256(key, E2EE_CONFIRM_LABEL || transcript hash).
core::Sha256Digest e2ee_confirm_tag(const core::SecretKey& key, const core::Sha256Digest& transcript_hash);

}  // namespace qv::e2ee
