#include "core/uuid.h"

#include "core/hex.h"
#include "core/random.h"

namespace qv::core {

Uuid Uuid::v4_from_random(std::array<std::uint8_t, 16> random) {
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0f) | 0x40);
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3f) | 0x80);
  return Uuid{random};
}

std::string Uuid::simple() const { return to_hex(bytes); }

std::string Uuid::hyphenated() const {
  std::string hex = simple();
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

Uuid random_uuid_v4() { return Uuid::v4_from_random(random_array<16>()); }

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place != (text[i] == '-')) return std::nullopt;
    if (!dash_place) digits.push_back(text[i]);
  }
  auto bytes = from_hex(digits);
  if (!bytes) return std::nullopt;
  Uuid out;
  std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
  return out;
}

}  // namespace qv::core
