#include "core/hex.h"

#include <gtest/gtest.h>

namespace qv::core {
namespace {

TEST(Hex, RoundTripAndRejects) {
  Bytes bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "007fabff");
  EXPECT_EQ(from_hex("007FABff"), bytes);
  EXPECT_EQ(from_hex(""), Bytes{});
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}

}  // namespace
}  // namespace qv::core
