#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::core {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Sets the version (4) and RFC 4122 variant bits over 16 random bytes.
  static Uuid v4_from_random(std::array<std::uint8_t, 16> random);

  std::string hyphenated() const;  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case
  std::string simple() const;      // the same 32 digits without hyphens

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

Uuid random_uuid_v4();

// Shorthands for the two text forms of a fresh random UUID.
inline std::string new_uuid_v4() { return random_uuid_v4().hyphenated(); }
inline std::string new_uuid_v4_simple() { return random_uuid_v4().simple(); }

// Parses the hyphenated form (either case); nullopt for anything else.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace qv::core
