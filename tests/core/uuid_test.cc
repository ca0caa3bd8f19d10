#include "core/uuid.h"

#include <algorithm>
#include <set>
#include <span>

#include <gtest/gtest.h>

#include "core/random.h"

namespace qv::core {
namespace {

TEST(Uuid, SetsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  Uuid u = Uuid::v4_from_random(ones);
  EXPECT_EQ(u.hyphenated(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(u.simple(), "ffffffffffff4fffbfffffffffffffff");
  Uuid z = Uuid::v4_from_random({});
  EXPECT_EQ(z.hyphenated(), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, RandomTextShapes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string text = new_uuid_v4();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos);
    auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->hyphenated(), text);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
  std::string simple = new_uuid_v4_simple();
  EXPECT_EQ(simple.size(), 32u);
  EXPECT_EQ(simple[12], '4');
}

TEST(Uuid, ParseRejectsOtherForms) {
  for (std::string_view bad : {"", "ffffffffffff4fffbfffffffffffffff", "ffffffff-ffff-4fff-bfff-fffffffffff",
                               "ffffffff-ffff-4fff-bfff-fffffffffffg", "ffffffff+ffff-4fff-bfff-ffffffffffff",
                               "{ffffffff-ffff-4fff-bfff-ffffffffffff}"}) {
    EXPECT_FALSE(parse_uuid(bad)) << bad;
  }
  EXPECT_TRUE(parse_uuid("FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF"));
}

// The whole buffer is drawn: no piece of 4 KiB stays as it was (zero), and
// every byte value turns up (a miss has odds below 1 in 10^160).
TEST(Random, FillsWholeBuffers) {
  auto a = random_bytes_32();
  auto b = random_bytes_32();
  EXPECT_NE(a, b);
  std::vector<std::uint8_t> big(100000);
  ASSERT_TRUE(try_fill_random(big));
  for (std::size_t at = 0; at < big.size(); at += 4096) {
    const auto piece = std::span(big).subspan(at, std::min<std::size_t>(4096, big.size() - at));
    EXPECT_TRUE(std::ranges::any_of(piece, [](std::uint8_t byte) { return byte != 0; })) << "piece at " << at;
  }
  EXPECT_EQ(std::set<std::uint8_t>(big.begin(), big.end()).size(), 256u);
}

}  // namespace
}  // namespace qv::core
