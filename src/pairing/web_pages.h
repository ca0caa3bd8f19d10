// The product's web pages that a phone opens from a QR code or a link: the
// pairing page and the end-to-end-encryption enrollment page. Each link is the
// page's address, "?p=" and a base64url payload; the phone's app reads the
// same addresses, so they only ever change together with it.
#pragma once

#include <string_view>

namespace qv::pairing {

inline constexpr std::string_view kPairingPageUrl = "https://quillvane.app/auth";
inline constexpr std::string_view kE2eeEnrollPageUrl = "https://quillvane.app/e2ee";

}  // namespace qv::pairing
