#include "core/sha256.h"

#include <new>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

namespace qv::core {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  Ctx() : md(EVP_MD_CTX_new()) {
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(md);
      throw std::bad_alloc();
    }
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
};

Sha256Digest sha256(ByteView data) {
  Sha256Digest out;
  if (SHA256(data.data(), data.size(), out.data()) == nullptr) throw std::bad_alloc();
  return out;
}

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
  if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) throw std::bad_alloc();
}

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, out.data(), &len) != 1 || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  Sha256Digest out;
  unsigned int len = 0;
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
      nullptr) {
    throw std::bad_alloc();
  }
  return out;
}

std::expected<void, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  if (out.empty() || out.size() > 255 * 32) return std::unexpected(CryptoError{"hkdf: output length out of range"});
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (ctx == nullptr) return std::unexpected(openssl_error("hkdf"));
  std::size_t out_len = out.size();
  static const std::uint8_t kEmpty = 0;
  auto ptr = [](ByteView v) { return v.empty() ? &kEmpty : v.data(); };
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, ptr(salt), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ptr(ikm), static_cast<int>(ikm.size())) == 1 &&
            (info.empty() || EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) == 1) &&
            EVP_PKEY_derive(ctx, out.data(), &out_len) == 1 && out_len == out.size();
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::unexpected(openssl_error("hkdf"));
  return {};
}

std::expected<Bytes, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  Bytes out(length);
  if (auto r = hkdf_sha256(ikm, salt, info, std::span<std::uint8_t>(out)); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace qv::core
