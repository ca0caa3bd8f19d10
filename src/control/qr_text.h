// A QR code drawn with text for a terminal with light text on a dark
// background: two module rows per line, light modules (the quiet zone
// included) in ink, dark modules blank.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::control {

// Error correction M, the smallest version that fits (never Micro QR), a
// quiet zone of four modules; lines joined by "\n" with none after the last.
// None when the text does not fit in a QR code.
std::optional<std::string> render_qr_text(std::string_view text);

}  // namespace qv::control
