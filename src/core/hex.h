#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace qv::core {

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(ByteView bytes);

// Accepts upper- and lower-case digits; nullopt on an odd length or a non-digit.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace qv::core
