#include "core/utf8.h"

#include <gtest/gtest.h>

#include "core/ascii.h"

namespace qv::core {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x80\x94", true},                   // em dash
      {"\xf0\x9f\x98\x80", true},               // U+1F600
      {"\xf4\x8f\xbf\xbf", true},               // U+10FFFF
      {std::string_view("a\0b", 3), true},      // NUL is a valid code point
      {"\xc0\xaf", false},                      // overlong '/'
      {"\xe0\x80\xaf", false},                  // overlong
      {"\xed\xa0\x80", false},                  // surrogate U+D800
      {"\xf4\x90\x80\x80", false},              // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},                          // lone continuation
      {"\xc3", false},                          // truncated
      {"\xe2\x80", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      // A truncated three-byte sequence is one maximal subpart: one U+FFFD.
      {"a\xe2\x80z", "a\xef\xbf\xbdz"},
      // Overlong lead byte C0 is never valid: each byte replaced separately.
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      // Surrogate: ED is followed by an out-of-range byte, so three replacements.
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string got = to_utf8_lossy(c.in);
    EXPECT_EQ(got, c.out) << testing::PrintToString(std::string(c.in));
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

TEST(Utf8, TrimUsesFullWhiteSpaceProperty) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"  qv-1 \t\n", "qv-1"},
      {"\xc2\xa0id\xc2\xa0", "id"},                         // NO-BREAK SPACE
      {"\xe3\x80\x80id\xe2\x80\x83", "id"},                 // IDEOGRAPHIC SPACE, EM SPACE
      {"\xc2\x85id\xe2\x80\xa8\xe2\x80\xa9", "id"},         // NEL, LINE/PARAGRAPH SEPARATOR
      {"\xe1\x9a\x80id\xe2\x80\xaf\xe2\x81\x9f", "id"},     // OGHAM, NNBSP, MMSP
      {"a b", "a b"},                                       // inner space kept
      {"\xe2\x80\x8bid\xe2\x80\x8b", "\xe2\x80\x8bid\xe2\x80\x8b"},  // ZERO WIDTH SPACE is not White_Space
      {" \xff ", "\xff"},                                   // invalid bytes stop trimming
      {"x\xe3\x80", "x\xe3\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << testing::PrintToString(std::string(c.in));
  }
  EXPECT_TRUE(is_blank(" \xe3\x80\x80\t"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Ascii, LowercaseOnlyTouchesAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("QuillVane-\xc3\x89"), "quillvane-\xc3\x89");
  EXPECT_TRUE(ascii_iequals("DEBUG", "debug"));
  EXPECT_FALSE(ascii_iequals("debug", "debu"));
}

}  // namespace
}  // namespace qv::core
