// The enrollment ceremony: a paired phone proves it has seen the one-time
// secret of the QR code that `quillvane e2ee` shows, and its own X25519 key
// is recorded for end-to-end encryption.
//
// One ceremony at a time per daemon run, in the E2EE context's slot: opened
// with a fresh secret and a 120-second window, used up by the right MAC,
// gone after the fifth wrong one or once its window has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/secret.h"
#include "core/sha256.h"
#include "e2ee/e2ee_context.h"
#include "e2ee/e2ee_identity.h"
#include "protocol/daemon_message.h"

namespace qv::e2ee {

inline constexpr std::chrono::seconds kEnrollmentWindow{120};
inline constexpr std::uint8_t kEnrollmentAttempts = 5;

// Draws a new secret and puts a new ceremony in the slot, replacing a pending
// one (its secret stops working, its failures are forgotten). Returns the
// secret for the enrollment link.
core::SecretKey open_e2ee_enrollment(const E2eeContext& context);

// Empties the slot.
void cancel_e2ee_enrollment(const E2eeContext& context);

// HMAC-SHA256 keyed with the ceremony's secret over the enrollment label, the
// device id's bytes as received and the 32 key bytes, nothing between them:
// what a phone sends as `mac` (base64url).
core::Sha256Digest enrollment_mac(core::ByteView secret, std::string_view device_id, core::ByteView device_public_key);

// Checks an `e2ee_enroll` against the pending ceremony and, on success,
// enrolls the device and tells the waiting `e2ee` command. Returns the
// verification words, or the reason for the phone. Malformed texts and
// devices that are not paired (or revoked) cost no attempt. A right MAC uses
// the ceremony up even when the store then refuses the device or cannot be
// saved; the device then stays not enrolled.
std::expected<std::vector<std::string>, protocol::EnrollOutcome> verify_e2ee_enrollment(
    const E2eeContext& context, const E2eeIdentity& identity, std::string_view device_id,
    std::string_view device_pubkey, std::string_view mac);

}  // namespace qv::e2ee
