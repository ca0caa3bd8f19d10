// The fixed texts that separate this system's end-to-end-encryption hashes and
// MACs from each other and from every other use of the same keys. Phones carry
// the same bytes, so a value here is never changed once released: a new
// protocol gets new labels instead.
#pragma once

#include <string_view>

namespace qv::e2ee {

// Opens the handshake transcript hash.
inline constexpr std::string_view E2EE_TRANSCRIPT_LABEL = "qv-e2ee-th-v1";
// The HKDF info that splits the handshake secrets into the two channel keys.
inline constexpr std::string_view E2EE_KEYS_LABEL = "qv-e2ee-keys-v1";
// Prefixes the transcript hash in the daemon's confirmation tag.
inline constexpr std::string_view E2EE_CONFIRM_LABEL = "qv-e2ee-confirm-v1";

namespace detail {
consteval bool printable_ascii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}
}  // namespace detail

// The phone's side of the protocol fixes these lengths; the enrollment label
// (17 bytes) differs from all three by its length alone.
static_assert(E2EE_TRANSCRIPT_LABEL.size() == 13);
static_assert(E2EE_KEYS_LABEL.size() == 15);
static_assert(E2EE_CONFIRM_LABEL.size() == 18);
static_assert(detail::printable_ascii(E2EE_TRANSCRIPT_LABEL) && detail::printable_ascii(E2EE_KEYS_LABEL) &&
              detail::printable_ascii(E2EE_CONFIRM_LABEL));

}  // namespace qv::e2ee
