#include "pairing/link_payload.h"

#include <tuple>

#include "core/base64.h"
#include "core/bytes.h"
#include "core/link_pages.h"
#include "json/codec.h"
#include "json/writer.h"

namespace qv::json {

template <>
struct Record<pairing::PairingDeepLinkPayload> {
  using T = pairing::PairingDeepLinkPayload;
  static constexpr std::string_view name = "PairingDeepLinkPayload";
  static constexpr auto fields = std::tuple{req("v", &T::v), req("mode", &T::mode), req("code", &T::code),
                                            opt("relayUrl", &T::relay_url), opt("localUrl", &T::local_url)};
};

template <>
struct Record<pairing::E2eeEnrollPayload> {
  using T = pairing::E2eeEnrollPayload;
  static constexpr std::string_view name = "E2eeEnrollPayload";
  static constexpr auto fields = std::tuple{req("v", &T::v), req("kind", &T::kind),
                                            req("daemonPub", &T::daemon_pub), req("secret", &T::secret)};
};

}  // namespace qv::json

namespace qv::pairing {
namespace {

template <class T>
std::string encode_payload(const T& payload) {
  const std::string text = json::dump(json::to_value(payload));
  return core::base64url_encode(core::as_bytes(text));
}

std::expected<PairingDeepLinkPayload, PairingLinkError> checked(PairingDeepLinkPayload payload) {
  if (auto valid = validate_pairing_link_payload(payload); !valid) return std::unexpected(valid.error());
  return payload;
}

}  // namespace

bool is_six_digit_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::expected<void, PairingLinkError> validate_pairing_link_payload(const PairingDeepLinkPayload& payload) {
  using Kind = PairingLinkError::Kind;
  if (payload.v != 1) return std::unexpected(PairingLinkError{Kind::UnsupportedVersion, payload.v});
  if (!is_six_digit_code(payload.code)) return std::unexpected(PairingLinkError{Kind::BadCode});
  const bool relay = payload.mode == "relay";
  if (!relay && payload.mode != "local") return std::unexpected(PairingLinkError{Kind::UnknownMode});
  const auto& own = relay ? payload.relay_url : payload.local_url;
  const auto& other = relay ? payload.local_url : payload.relay_url;
  if (other) return std::unexpected(PairingLinkError{Kind::ConflictingUrl});
  if (!own) return std::unexpected(PairingLinkError{Kind::MissingUrl});
  return {};
}

std::expected<PairingDeepLinkPayload, PairingLinkError> relay_pairing_link_payload(std::string code,
                                                                                   std::string relay_url) {
  return checked({.mode = "relay", .code = std::move(code), .relay_url = std::move(relay_url)});
}

std::expected<PairingDeepLinkPayload, PairingLinkError> local_pairing_link_payload(std::string code,
                                                                                   std::string local_url) {
  return checked({.mode = "local", .code = std::move(code), .local_url = std::move(local_url)});
}

std::string encode_pairing_link_payload(const PairingDeepLinkPayload& payload) { return encode_payload(payload); }

std::string pairing_deep_link(const PairingDeepLinkPayload& payload) {
  return std::string(core::kPairingPageUrl) + "?p=" + encode_pairing_link_payload(payload);
}

E2eeEnrollPayload new_e2ee_enroll_payload(core::ByteView daemon_public_key, core::ByteView enrollment_secret) {
  return {.kind = "e2ee-enroll",
          .daemon_pub = core::base64url_encode(daemon_public_key),
          .secret = core::base64url_encode(enrollment_secret)};
}

std::string encode_e2ee_enroll_payload(const E2eeEnrollPayload& payload) { return encode_payload(payload); }

std::string e2ee_enroll_link(std::string_view payload_b64) {
  return std::string(core::kE2eeEnrollPageUrl) + "?p=" + std::string(payload_b64);
}

}  // namespace qv::pairing
