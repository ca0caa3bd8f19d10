#include "core/x25519.h"

#include <gtest/gtest.h>

#include "core/hex.h"

namespace qv::core {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view text) {
  auto bytes = from_hex(text).value();
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

TEST(X25519, Rfc7748KeyAgreement) {
  SecretKey alice(arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  SecretKey bob(arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  auto alice_pub = x25519_public_key(alice).value();
  auto bob_pub = x25519_public_key(bob).value();
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto k1 = x25519_shared_secret(alice, bob_pub).value();
  auto k2 = x25519_shared_secret(bob, alice_pub).value();
  EXPECT_EQ(to_hex(k1.view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(k1.bytes(), k2.bytes());
}

TEST(X25519, GeneratedPairsAgreeAndDiffer) {
  auto a = x25519_generate().value();
  auto b = x25519_generate().value();
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(x25519_public_key(a.secret).value(), a.public_key);
  EXPECT_EQ(x25519_shared_secret(a.secret, b.public_key).value().bytes(),
            x25519_shared_secret(b.secret, a.public_key).value().bytes());
}

TEST(X25519, RefusesLowOrderPeerKeys) {
  auto a = x25519_generate().value();
  // The zero point and the point of order 8 both force an all-zero secret.
  for (std::string_view peer : {"0000000000000000000000000000000000000000000000000000000000000000",
                                "0100000000000000000000000000000000000000000000000000000000000000",
                                "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    auto shared = x25519_shared_secret(a.secret, arr<32>(peer));
    EXPECT_FALSE(shared) << peer;
  }
}

}  // namespace
}  // namespace qv::core
