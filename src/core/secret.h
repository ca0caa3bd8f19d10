#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/bytes.h"

namespace qv::core {

// Overwrites memory with zeros in a way the optimiser cannot drop.
void secure_wipe(std::span<std::uint8_t> bytes);

// 32 bytes of secret key material, wiped when the object goes away. Copies are
// allowed (each copy wipes itself), but pass by reference where you can.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { secure_wipe(bytes_); }

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  std::array<std::uint8_t, 32>& mutable_bytes() { return bytes_; }
  ByteView view() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// Constant-time for equal lengths; different lengths compare unequal at once
// (lengths are not secret here).
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace qv::core
