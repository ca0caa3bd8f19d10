#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "core/bytes.h"
#include "core/crypto_error.h"
#include "core/secret.h"

namespace qv::core {

// ChaCha20-Poly1305 as in RFC 8439: 32-byte key, 12-byte nonce, 16-byte tag.
using AeadNonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kAeadTagSize = 16;

// Returns ciphertext followed by the tag.
std::expected<Bytes, CryptoError> chacha20poly1305_seal(const SecretKey& key, const AeadNonce& nonce,
                                                        ByteView plaintext, ByteView aad = {});

// The same, written into `out`, which must hold exactly plaintext.size() +
// kAeadTagSize bytes: for callers that place the sealed bytes inside a larger
// buffer (a frame, an envelope) instead of copying them there.
std::expected<void, CryptoError> chacha20poly1305_seal_into(const SecretKey& key, const AeadNonce& nonce,
                                                           ByteView plaintext, ByteView aad,
                                                           std::span<std::uint8_t> out);

// Takes ciphertext followed by the tag; any change to them, the nonce or the
// associated data gives an error and no plaintext.
std::expected<Bytes, CryptoError> chacha20poly1305_open(const SecretKey& key, const AeadNonce& nonce, ByteView sealed,
                                                        ByteView aad = {});

// The same, written into `out`, which must hold exactly sealed.size() -
// kAeadTagSize bytes; when authentication fails `out` is left all zeros.
std::expected<void, CryptoError> chacha20poly1305_open_into(const SecretKey& key, const AeadNonce& nonce,
                                                           ByteView sealed, ByteView aad,
                                                           std::span<std::uint8_t> out);

}  // namespace qv::core
