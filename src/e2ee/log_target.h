#pragma once

#include <string_view>

namespace qv::e2ee {

// Handshakes and sealing happen on the relay link; enrolment is pairing's.
inline constexpr std::string_view kRelayLogTarget = "quillvane::relay";
inline constexpr std::string_view kPairingLogTarget = "quillvane::pairing";

}  // namespace qv::e2ee
