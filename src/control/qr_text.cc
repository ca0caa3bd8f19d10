#include "control/qr_text.h"

#include <qrencode.h>

#include <memory>

namespace qv::control {
namespace {

constexpr int kQuietZone = 4;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<std::string> render_qr_text(std::string_view text) {
  // The library picks the modes of the text's pieces itself; QR_MODE_8 only
  // keeps it from reading bytes as Kanji. A text with a NUL byte, which a C
  // string cannot carry, goes as bytes alone.
  const std::string bytes(text);
  std::unique_ptr<QRcode, QrFree> code(
      bytes.find('\0') == std::string::npos
          ? QRcode_encodeString(bytes.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
          : QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
                              0, QR_ECLEVEL_M));
  if (!code) return std::nullopt;

  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  // Outside the symbol (the quiet zone) every module is light.
  auto light = [&](int x, int y) {
    if (y >= size) return false;  // below the last row: drawn as dark
    const int mx = x - kQuietZone;
    const int my = y - kQuietZone;
    if (mx < 0 || my < 0 || mx >= width || my >= width) return true;
    return (code->data[my * width + mx] & 1) == 0;
  };
  std::string out;
  for (int y = 0; y < size; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < size; ++x) {
      const bool upper = light(x, y);
      const bool lower = light(x, y + 1);
      out += upper ? (lower ? "█" : "▀") : (lower ? "▄" : " ");
    }
  }
  return out;
}

}  // namespace qv::control
