// Sealing and opening one frame under a channel's key state: ChaCha20-Poly1305
// with a nonce that carries the frame kind and a per-direction counter, which
// must advance by exactly one per frame, so a replayed, reordered or dropped
// frame does not open.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "core/aead.h"
#include "core/bytes.h"
#include "e2ee/e2ee_error.h"
#include "pairing/e2ee_channel_table.h"

namespace qv::e2ee {

// Byte 0 of the nonce.
enum class FrameKind : std::uint8_t { Json = 1, BinaryHistory = 2 };

// The associated data of a sealed JSON payload, and the start of a sealed
// binary frame's (there followed by the new frame's metadata text).
inline constexpr std::array<std::uint8_t, 2> kJsonPayloadAad = {0x01, 0x01};
inline constexpr std::array<std::uint8_t, 2> kBinaryFrameAadPrefix = {0x01, 0x02};

// kind, three zero bytes, then the counter as 8 bytes big-endian.
core::AeadNonce e2ee_nonce(FrameKind kind, std::uint64_t n);

struct SealedPayload {
  std::uint64_t n = 0;
  core::Bytes sealed;  // ciphertext, then the 16-byte tag
};

// The caller holds the key state's mutex. Seals under `send_key` with counter
// send_counter + 1 and advances send_counter to it. Cannot fail for in-memory
// input; a failure ends the process as a broken invariant.
SealedPayload seal_payload(pairing::E2eeKeyState& keys, FrameKind kind, core::ByteView plaintext,
                           core::ByteView aad);
// The same into `out` (exactly plaintext.size() + 16 bytes); returns the counter used.
std::uint64_t seal_payload_into(pairing::E2eeKeyState& keys, FrameKind kind, core::ByteView plaintext,
                                core::ByteView aad, std::span<std::uint8_t> out);

// The caller holds the key state's mutex. Opens a JSON payload from the
// device: n must be recv_counter + 1 (else CounterViolation, nothing else
// done); a short, altered or foreign frame is AeadOpen. Only success moves
// recv_counter, to n.
std::expected<core::Bytes, E2eeError> open_sealed_payload(pairing::E2eeKeyState& keys, std::uint64_t n,
                                                          core::ByteView sealed);

// The client handler's call for an `enc` frame: `sealed` is the decoded "c",
// or none when it did not decode (then the channel is not touched). Takes the
// key state's mutex around the opening; every failure is none, unreported.
std::optional<core::Bytes> open_sealed_frame(std::optional<core::ByteView> sealed,
                                             const pairing::E2eeKeyHandle& keys, std::uint64_t n);

}  // namespace qv::e2ee
