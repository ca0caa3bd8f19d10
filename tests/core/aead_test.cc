#include "core/aead.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/random.h"

namespace qv::core {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view text) {
  auto bytes = from_hex(text).value();
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

constexpr std::string_view kPlain =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

TEST(ChaCha20Poly1305, Rfc8439Vector) {
  SecretKey key(arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  AeadNonce nonce = arr<12>("070000004041424344454647");
  Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7").value();
  auto sealed = chacha20poly1305_seal(key, nonce, as_bytes(kPlain), aad);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), kPlain.size() + kAeadTagSize);
  std::string text = to_hex(*sealed);
  EXPECT_TRUE(text.starts_with("d31a8d34648e60db7b86afbc53ef7ec2")) << text;
  EXPECT_TRUE(text.ends_with("1ae10b594f09e26a7e902ecbd0600691")) << text;

  auto opened = chacha20poly1305_open(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_string(*opened), kPlain);
}

TEST(ChaCha20Poly1305, AnyTamperingFailsAuthentication) {
  SecretKey key(random_array<32>());
  AeadNonce nonce = random_array<12>();
  Bytes aad = to_bytes("header");
  Bytes sealed = chacha20poly1305_seal(key, nonce, as_bytes("hello phone"), aad).value();

  Bytes flipped = sealed;
  flipped[0] ^= 1;
  Bytes bad_tag = sealed;
  bad_tag.back() ^= 0x80;
  AeadNonce other_nonce = nonce;
  other_nonce[11] ^= 1;
  SecretKey other_key(random_array<32>());

  EXPECT_FALSE(chacha20poly1305_open(key, nonce, flipped, aad));
  EXPECT_FALSE(chacha20poly1305_open(key, nonce, bad_tag, aad));
  EXPECT_FALSE(chacha20poly1305_open(key, other_nonce, sealed, aad));
  EXPECT_FALSE(chacha20poly1305_open(other_key, nonce, sealed, aad));
  EXPECT_FALSE(chacha20poly1305_open(key, nonce, sealed, as_bytes("other")));
  EXPECT_FALSE(chacha20poly1305_open(key, nonce, Bytes(15), aad));
  auto err = chacha20poly1305_open(key, nonce, flipped, aad);
  EXPECT_EQ(err.error().message, "aead open: authentication failed");
}

TEST(ChaCha20Poly1305, EmptyPlaintextStillCarriesATag) {
  SecretKey key(random_array<32>());
  AeadNonce nonce{};
  Bytes sealed = chacha20poly1305_seal(key, nonce, {}).value();
  EXPECT_EQ(sealed.size(), kAeadTagSize);
  EXPECT_EQ(chacha20poly1305_open(key, nonce, sealed).value(), Bytes{});
}

TEST(ChaCha20Poly1305, SealsAndOpensInPlaceInsideALargerBuffer) {
  SecretKey key(random_array<32>());
  AeadNonce nonce = random_array<12>();
  const Bytes aad = to_bytes("frame header");
  const std::string plain(1000, 'p');
  Bytes frame(8 + plain.size() + kAeadTagSize + 8, 0xee);
  std::span<std::uint8_t> slot(frame.data() + 8, plain.size() + kAeadTagSize);
  ASSERT_TRUE(chacha20poly1305_seal_into(key, nonce, as_bytes(plain), aad, slot));
  EXPECT_EQ(Bytes(slot.begin(), slot.end()), chacha20poly1305_seal(key, nonce, as_bytes(plain), aad).value());
  EXPECT_EQ(frame.front(), 0xee);
  EXPECT_EQ(frame.back(), 0xee);
  EXPECT_FALSE(chacha20poly1305_seal_into(key, nonce, as_bytes(plain), aad, std::span(frame)))
      << "a buffer of another size is refused";

  Bytes opened(plain.size());
  ASSERT_TRUE(chacha20poly1305_open_into(key, nonce, slot, aad, opened));
  EXPECT_EQ(to_string(opened), plain);
  slot[0] ^= 1;
  Bytes refused(plain.size(), 0x55);
  auto err = chacha20poly1305_open_into(key, nonce, slot, aad, refused);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "aead open: authentication failed");
  EXPECT_EQ(refused, Bytes(plain.size(), 0)) << "no unauthenticated plaintext is left behind";
  EXPECT_FALSE(chacha20poly1305_open_into(key, nonce, slot, aad, std::span(refused).first(10)));
}

}  // namespace
}  // namespace qv::core
