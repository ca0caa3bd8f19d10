// The web pages a phone opens from a QR code or a link: each link is the
// page's address, "?p=" and a base64url payload. Phones carry these
// addresses: a value here is never changed once released.
#pragma once

#include <string_view>

namespace qv::core {

// Pairing: the code and where to reach the daemon.
inline constexpr std::string_view kPairingPageUrl = "https://quillvane.app/auth";
// End-to-end-encryption enrollment: the daemon's key and the one-time secret.
inline constexpr std::string_view kE2eeEnrollPageUrl = "https://quillvane.app/e2ee";

static_assert(kPairingPageUrl.starts_with("https://") && kPairingPageUrl.ends_with("/auth"));
static_assert(kE2eeEnrollPageUrl.starts_with("https://") && kE2eeEnrollPageUrl.ends_with("/e2ee"));

}  // namespace qv::core
