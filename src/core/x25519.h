#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "core/crypto_error.h"
#include "core/secret.h"

namespace qv::core {

using X25519PublicKey = std::array<std::uint8_t, 32>;

struct X25519KeyPair {
  SecretKey secret;
  X25519PublicKey public_key{};
};

// A fresh key pair from the OS random source.
std::expected<X25519KeyPair, CryptoError> x25519_generate();

std::expected<X25519PublicKey, CryptoError> x25519_public_key(const SecretKey& secret);

// The Diffie-Hellman result. An all-zero result (the peer sent a low-order
// point) is refused, since it would give a key any attacker can compute.
std::expected<SecretKey, CryptoError> x25519_shared_secret(const SecretKey& secret, const X25519PublicKey& peer);

}  // namespace qv::core
