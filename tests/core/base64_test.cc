#include "core/base64.h"

#include <gtest/gtest.h>

namespace qv::core {
namespace {

using Kind = Base64Error::Kind;

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.standard);
    EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.url);
    EXPECT_EQ(base64_decode(c.standard).value(), to_bytes(c.plain)) << c.standard;
    EXPECT_EQ(base64url_decode(c.url).value(), to_bytes(c.plain)) << c.url;
  }
}

TEST(Base64, StandardDecodeIsStrict) {
  struct Case {
    std::string_view text;
    Kind kind;
  };
  const Case cases[] = {
      {"Zg", Kind::InvalidLength},        // padding is required
      {"Zg=", Kind::InvalidLength},
      {"Zm9v\n", Kind::InvalidLength},
      {"Zm9 ", Kind::InvalidCharacter},
      {"Zm-_", Kind::InvalidCharacter},   // URL-safe letters are not standard
      {"Z===", Kind::InvalidPadding},
      {"====", Kind::InvalidPadding},
      {"Zg=a", Kind::InvalidPadding},
      {"Zm=v", Kind::InvalidPadding},
      {"Zg==Zg==", Kind::InvalidPadding}, // padding only at the very end
      {"Zh==", Kind::NonCanonical},       // "f" with spare bits set
      {"Zm9=", Kind::NonCanonical},
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind, c.kind) << c.text << ": " << got.error().message();
  }
}

TEST(Base64, UrlDecodeIsStrict) {
  struct Case {
    std::string_view text;
    Kind kind;
  };
  const Case cases[] = {
      {"Zg==", Kind::InvalidPadding},  // padding is refused
      {"Zm8=", Kind::InvalidPadding},
      {"Z", Kind::InvalidLength},
      {"Zm9vY", Kind::InvalidLength},
      {"Zm+v", Kind::InvalidCharacter},
      {"Zm/v", Kind::InvalidCharacter},
      {"Zh", Kind::NonCanonical},
      {"Zm9", Kind::NonCanonical},
  };
  for (const auto& c : cases) {
    auto got = base64url_decode(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind, c.kind) << c.text << ": " << got.error().message();
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  Bytes data;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(base64_decode(base64_encode(data)).value(), data);
    EXPECT_EQ(base64url_decode(base64url_encode(data)).value(), data);
    // Written in place: the same text, and not a byte past its size.
    std::string placed(base64url_encoded_size(data.size()) + 1, '#');
    base64url_encode_to(data, placed.data());
    EXPECT_EQ(placed, base64url_encode(data) + "#");
    data.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  }
}

TEST(Base64, RefusalsNameTheFirstBadSymbol) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"*AAAAAAA", 0}, {"AAAA*AAA", 4}, {"AAAAAA*A", 6}, {"AAAAAAA*", 7}, {"AAAA*A*A", 4}, {"AAAAAA*", 6}, {"AA=", 2}};
  for (const auto& [text, position] : cases) {
    auto got = base64url_decode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().position, position) << text;
  }
}

TEST(Base64, ErrorTextNamesTheOffset) {
  EXPECT_EQ(base64_decode("Zm9 ").error().message(), "invalid base64 character at offset 3");
}

}  // namespace
}  // namespace qv::core
