// Every value the phone's app carries byte for byte: the labels that separate
// this system's end-to-end-encryption hashes and MACs from each other and from
// every other use of the same keys, and the verification word table (the web
// pages a QR code or link opens are in core/link_pages.h). A value here is
// never changed once released: a new protocol gets new values instead.
#pragma once

#include <array>
#include <string_view>

namespace qv::e2ee {

// Opens the handshake transcript hash.
inline constexpr std::string_view E2EE_TRANSCRIPT_LABEL = "qv-e2ee-th-v1";
// The HKDF info that splits the handshake secrets into the two channel keys.
inline constexpr std::string_view E2EE_KEYS_LABEL = "qv-e2ee-keys-v1";
// Prefixes the transcript hash in the daemon's confirmation tag.
inline constexpr std::string_view E2EE_CONFIRM_LABEL = "qv-e2ee-confirm-v1";
// Opens the enrollment MAC's input, before the device id and its key.
inline constexpr std::string_view E2EE_ENROLL_LABEL = "qv-e2ee-enroll-v1";

// The verification phrase's words: index = a digest byte modulo 64.
inline constexpr std::array<std::string_view, 64> kVerificationWords = {
    "acorn", "adobe", "agent", "album", "amber", "anchor", "apple", "arrow",
    "atlas", "badge", "bamboo", "beacon", "birch", "blaze", "bronze", "cabin",
    "candle", "cedar", "cherry", "cliff", "cobalt", "coral", "crane", "dawn",
    "delta", "desert", "dolphin", "dragon", "eagle", "ember", "fable", "falcon",
    "fern", "flint", "forest", "galaxy", "garnet", "glacier", "granite", "harbor",
    "hazel", "hollow", "island", "ivory", "jasmine", "jungle", "kettle", "lagoon",
    "lantern", "lemon", "lotus", "maple", "meadow", "mirror", "nectar", "oasis",
    "orbit", "pepper", "quartz", "raven", "saddle", "tiger", "velvet", "willow",
};

namespace detail {
consteval bool printable_ascii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// 4 to 7 lower-case letters each, in alphabetical order, no two sharing their
// first three letters (so a word can be typed or read back from its start).
consteval bool well_formed_word_table() {
  for (std::size_t i = 0; i < kVerificationWords.size(); ++i) {
    const std::string_view word = kVerificationWords[i];
    if (word.size() < 4 || word.size() > 7) return false;
    for (char c : word) {
      if (c < 'a' || c > 'z') return false;
    }
    if (i > 0 && !(kVerificationWords[i - 1] < word)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kVerificationWords[j].substr(0, 3) == word.substr(0, 3)) return false;
    }
  }
  return true;
}
}  // namespace detail

// The phone's side of the protocol fixes these lengths; the enrollment label
// differs from all three by its length alone.
static_assert(E2EE_TRANSCRIPT_LABEL.size() == 13);
static_assert(E2EE_KEYS_LABEL.size() == 15);
static_assert(E2EE_CONFIRM_LABEL.size() == 18);
static_assert(E2EE_ENROLL_LABEL.size() == 17);
static_assert(detail::printable_ascii(E2EE_TRANSCRIPT_LABEL) && detail::printable_ascii(E2EE_KEYS_LABEL) &&
              detail::printable_ascii(E2EE_CONFIRM_LABEL) && detail::printable_ascii(E2EE_ENROLL_LABEL));
static_assert(detail::well_formed_word_table());

}  // namespace qv::e2ee
