#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "core/crypto_error.h"

namespace qv::core {

// Fills `out` from the operating system's CSPRNG (through OpenSSL's DRBG).
std::expected<void, CryptoError> try_fill_random(std::span<std::uint8_t> out);

// As above, but a failure of the random source ends the process with
// "OS CSPRNG failure": there is no safe way to carry on without randomness.
void fill_random(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  fill_random(out);
  return out;
}

inline std::array<std::uint8_t, 32> random_bytes_32() { return random_array<32>(); }

}  // namespace qv::core
