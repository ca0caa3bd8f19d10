#include "core/random.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace qv::core {

std::expected<void, CryptoError> try_fill_random(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; draw large requests in pieces.
  while (!out.empty()) {
    std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) return std::unexpected(openssl_error("OS CSPRNG failure"));
    out = out.subspan(chunk);
  }
  return {};
}

void fill_random(std::span<std::uint8_t> out) {
  if (!try_fill_random(out)) {
    std::fputs("OS CSPRNG failure\n", stderr);
    std::abort();
  }
}

}  // namespace qv::core
