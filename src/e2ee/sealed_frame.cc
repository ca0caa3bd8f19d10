#include "e2ee/sealed_frame.h"

#include <mutex>

#include "e2ee/invariant.h"

namespace qv::e2ee {

core::AeadNonce e2ee_nonce(FrameKind kind, std::uint64_t n) {
  core::AeadNonce nonce{};
  nonce[0] = static_cast<std::uint8_t>(kind);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return nonce;
}

std::uint64_t seal_payload_into(pairing::E2eeKeyState& keys, FrameKind kind, core::ByteView plaintext,
                                core::ByteView aad, std::span<std::uint8_t> out) {
  const std::uint64_t n = keys.send_counter + 1;
  if (!core::chacha20poly1305_seal_into(keys.send_key, e2ee_nonce(kind, n), plaintext, aad, out)) {
    broken_invariant("ChaCha20-Poly1305 seal cannot fail for in-memory payloads");
  }
  keys.send_counter = n;
  return n;
}

SealedPayload seal_payload(pairing::E2eeKeyState& keys, FrameKind kind, core::ByteView plaintext,
                           core::ByteView aad) {
  SealedPayload out;
  out.sealed.resize(plaintext.size() + core::kAeadTagSize);
  out.n = seal_payload_into(keys, kind, plaintext, aad, out.sealed);
  return out;
}

std::expected<core::Bytes, E2eeError> open_sealed_payload(pairing::E2eeKeyState& keys, std::uint64_t n,
                                                          core::ByteView sealed) {
  const std::uint64_t expected = keys.recv_counter + 1;
  if (n != expected) {
    return std::unexpected(E2eeError{.kind = E2eeError::Kind::CounterViolation, .expected = expected, .got = n});
  }
  if (sealed.size() < core::kAeadTagSize) return std::unexpected(E2eeError{.kind = E2eeError::Kind::AeadOpen});
  auto plain = core::chacha20poly1305_open(keys.recv_key, e2ee_nonce(FrameKind::Json, n), sealed, kJsonPayloadAad);
  if (!plain) return std::unexpected(E2eeError{.kind = E2eeError::Kind::AeadOpen});
  keys.recv_counter = n;
  return std::move(*plain);
}

std::optional<core::Bytes> open_sealed_frame(std::optional<core::ByteView> sealed,
                                             const pairing::E2eeKeyHandle& keys, std::uint64_t n) {
  if (!sealed || !keys) return std::nullopt;
  std::lock_guard lock(keys->mutex);
  auto plain = open_sealed_payload(keys->state, n, *sealed);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

}  // namespace qv::e2ee
