#include "core/aead.h"

#include <climits>
#include <memory>

#include <openssl/evp.h>

namespace qv::core {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once for the process: EVP_chacha20_poly1305() would look the
// algorithm up in the provider tables at every seal and open (about a third
// of a microsecond each). Kept until exit, like OpenSSL's own tables.
const EVP_CIPHER* chacha20_poly1305() {
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return fetched != nullptr ? fetched : EVP_chacha20_poly1305();
  }();
  return cipher;
}

// EVP's update calls take int lengths.
bool fits_int(ByteView v) { return v.size() <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::expected<void, CryptoError> chacha20poly1305_seal_into(const SecretKey& key, const AeadNonce& nonce,
                                                           ByteView plaintext, ByteView aad,
                                                           std::span<std::uint8_t> out) {
  if (!fits_int(plaintext) || !fits_int(aad)) return std::unexpected(CryptoError{"aead seal: input too large"});
  if (out.size() != plaintext.size() + kAeadTagSize) {
    return std::unexpected(CryptoError{"aead seal: output buffer of the wrong size"});
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), chacha20_poly1305(), nullptr, key.bytes().data(), nonce.data()) == 1;
  if (ok && !aad.empty()) ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  }
  int tail = 0;
  if (ok) ok = EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &tail) == 1;
  if (ok) {
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()) == 1;
  }
  if (!ok) return std::unexpected(openssl_error("aead seal"));
  return {};
}

std::expected<Bytes, CryptoError> chacha20poly1305_seal(const SecretKey& key, const AeadNonce& nonce,
                                                        ByteView plaintext, ByteView aad) {
  if (!fits_int(plaintext)) return std::unexpected(CryptoError{"aead seal: input too large"});
  Bytes out(plaintext.size() + kAeadTagSize);
  if (auto sealed = chacha20poly1305_seal_into(key, nonce, plaintext, aad, out); !sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return out;
}

std::expected<void, CryptoError> chacha20poly1305_open_into(const SecretKey& key, const AeadNonce& nonce,
                                                           ByteView sealed, ByteView aad,
                                                           std::span<std::uint8_t> out) {
  if (sealed.size() < kAeadTagSize) return std::unexpected(CryptoError{"aead open: message too short"});
  if (!fits_int(sealed) || !fits_int(aad)) return std::unexpected(CryptoError{"aead open: input too large"});
  if (out.size() != sealed.size() - kAeadTagSize) {
    return std::unexpected(CryptoError{"aead open: output buffer of the wrong size"});
  }
  ByteView ciphertext = sealed.first(sealed.size() - kAeadTagSize);
  std::array<std::uint8_t, kAeadTagSize> tag;
  std::copy(sealed.end() - kAeadTagSize, sealed.end(), tag.begin());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), chacha20_poly1305(), nullptr, key.bytes().data(), nonce.data()) == 1;
  if (ok && !aad.empty()) ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !ciphertext.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1;
  }
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()) == 1;
  int tail = 0;
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), out.data() + ciphertext.size(), &tail) != 1) {
    // Never hand back unauthenticated plaintext.
    secure_wipe(out);
    openssl_error("");  // drop whatever OpenSSL queued
    return std::unexpected(CryptoError{"aead open: authentication failed"});
  }
  return {};
}

std::expected<Bytes, CryptoError> chacha20poly1305_open(const SecretKey& key, const AeadNonce& nonce, ByteView sealed,
                                                        ByteView aad) {
  if (sealed.size() < kAeadTagSize) return std::unexpected(CryptoError{"aead open: message too short"});
  Bytes out(sealed.size() - kAeadTagSize);
  if (auto opened = chacha20poly1305_open_into(key, nonce, sealed, aad, out); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return out;
}

}  // namespace qv::core
