#include "core/x25519.h"

#include <memory>

#include <openssl/evp.h>

#include "core/random.h"

namespace qv::core {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

std::expected<X25519PublicKey, CryptoError> x25519_public_key(const SecretKey& secret) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.bytes().data(), 32));
  if (!key) return std::unexpected(openssl_error("x25519 private key"));
  X25519PublicKey out;
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(openssl_error("x25519 public key"));
  }
  return out;
}

std::expected<X25519KeyPair, CryptoError> x25519_generate() {
  X25519KeyPair pair;
  fill_random(pair.secret.mutable_bytes());
  auto pub = x25519_public_key(pair.secret);
  if (!pub) return std::unexpected(pub.error());
  pair.public_key = *pub;
  return pair;
}

std::expected<SecretKey, CryptoError> x25519_shared_secret(const SecretKey& secret, const X25519PublicKey& peer) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.bytes().data(), 32));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !theirs) return std::unexpected(openssl_error("x25519 key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  SecretKey shared;
  std::size_t len = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.mutable_bytes().data(), &len) != 1 || len != 32) {
    // OpenSSL itself refuses the all-zero result of a low-order peer point.
    return std::unexpected(openssl_error("x25519 key agreement failed"));
  }
  static const std::array<std::uint8_t, 32> kZero{};
  if (constant_time_equal(shared.view(), kZero)) {
    return std::unexpected(CryptoError{"x25519 key agreement failed: low-order public key"});
  }
  return shared;
}

}  // namespace qv::core
