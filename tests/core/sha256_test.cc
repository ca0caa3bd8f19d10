#include "core/sha256.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/secret.h"

namespace qv::core {
namespace {

Bytes hex(std::string_view text) { return from_hex(text).value(); }

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  Sha256 hasher;
  hasher.update(as_bytes("a"));
  hasher.update(as_bytes("bc"));
  EXPECT_EQ(hasher.finish(), sha256(as_bytes("abc")));
  // The hasher starts over after finish.
  hasher.update(as_bytes("abc"));
  EXPECT_EQ(hasher.finish(), sha256(as_bytes("abc")));
}

TEST(HmacSha256, Rfc4231Vectors) {
  EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  Bytes key(20, 0x0b);
  EXPECT_EQ(to_hex(hmac_sha256(key, as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // An empty key is legal and distinct from a missing one.
  EXPECT_EQ(hmac_sha256({}, {}).size(), 32u);
}

TEST(HkdfSha256, Rfc5869Vectors) {
  auto okm = hkdf_sha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: empty salt and info.
  auto okm3 = hkdf_sha256(Bytes(22, 0x0b), {}, {}, 42);
  ASSERT_TRUE(okm3);
  EXPECT_EQ(to_hex(*okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_FALSE(hkdf_sha256(as_bytes("k"), {}, {}, 0));
  EXPECT_FALSE(hkdf_sha256(as_bytes("k"), {}, {}, 255 * 32 + 1));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal(as_bytes("token"), as_bytes("token")));
  EXPECT_FALSE(constant_time_equal(as_bytes("token"), as_bytes("tokem")));
  EXPECT_FALSE(constant_time_equal(as_bytes("token"), as_bytes("token!")));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace qv::core
