// The eight words both sides show after an enrollment, so the user can see
// that the phone and this computer hold the same two keys.
#pragma once

#include <string>
#include <vector>

#include "core/bytes.h"

namespace qv::e2ee {

// SHA-256 of the daemon's identity key then the device's key (32 bytes each);
// word i is the table entry of digest byte i modulo 64. Swapping the keys
// gives other words.
std::vector<std::string> verification_words(core::ByteView daemon_public_key, core::ByteView device_public_key);

}  // namespace qv::e2ee
