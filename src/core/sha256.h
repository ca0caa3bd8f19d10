#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/bytes.h"
#include "core/crypto_error.h"

namespace qv::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

// One-shot digest. OpenSSL can only fail here on allocation failure, which is
// reported as std::bad_alloc like any other.
Sha256Digest sha256(ByteView data);

// Incremental digest for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(ByteView data);
  Sha256Digest finish();  // the hasher starts over afterwards

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);

// RFC 5869 extract-and-expand; `out` may be 1 to 8160 bytes.
std::expected<void, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out);
std::expected<Bytes, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

}  // namespace qv::core
