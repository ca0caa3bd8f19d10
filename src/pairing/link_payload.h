// The payloads a phone scans: the pairing payload (the code and where to
// reach the daemon) and the end-to-end-encryption enrollment payload (the
// daemon's public key and the one-time enrollment secret). Both are compact
// JSON in base64url without padding; the daemon writes them and never reads
// them back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace qv::pairing {

struct PairingDeepLinkPayload {
  std::uint8_t v = 1;
  std::string mode;  // "relay" or "local"
  std::string code;  // six ASCII digits
  std::optional<std::string> relay_url;  // "relayUrl", relay mode only
  std::optional<std::string> local_url;  // "localUrl", local mode only
};

struct PairingLinkError {
  enum class Kind { BadCode, UnknownMode, UnsupportedVersion, MissingUrl, ConflictingUrl };
  Kind kind;
  std::uint8_t version = 0;  // UnsupportedVersion: the version found
  friend bool operator==(const PairingLinkError&, const PairingLinkError&) = default;
};

// Exactly six bytes, each an ASCII digit.
bool is_six_digit_code(std::string_view code);

// The first fault, checked in this order: the version, the code, then the
// mode with its address.
std::expected<void, PairingLinkError> validate_pairing_link_payload(const PairingDeepLinkPayload& payload);

// Built and checked: a payload that exists is valid.
std::expected<PairingDeepLinkPayload, PairingLinkError> relay_pairing_link_payload(std::string code,
                                                                                   std::string relay_url);
std::expected<PairingDeepLinkPayload, PairingLinkError> local_pairing_link_payload(std::string code,
                                                                                   std::string local_url);

// {"v","mode","code","relayUrl"?,"localUrl"?} as compact JSON in base64url.
std::string encode_pairing_link_payload(const PairingDeepLinkPayload& payload);

// The pairing page, "?p=" and the encoded payload.
std::string pairing_deep_link(const PairingDeepLinkPayload& payload);

struct E2eeEnrollPayload {
  std::uint8_t v = 1;
  std::string kind;        // "e2ee-enroll"
  std::string daemon_pub;  // "daemonPub": base64url of the 32-byte public key
  std::string secret;      // base64url of the 32-byte enrollment secret
};

E2eeEnrollPayload new_e2ee_enroll_payload(core::ByteView daemon_public_key, core::ByteView enrollment_secret);

// {"v","kind","daemonPub","secret"} as compact JSON in base64url.
std::string encode_e2ee_enroll_payload(const E2eeEnrollPayload& payload);

// The enrollment page, "?p=" and the encoded payload.
std::string e2ee_enroll_link(std::string_view payload_b64);

}  // namespace qv::pairing
