#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "json/writer.h"

namespace qv::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string error;  // empty: reads
};

TEST(JsonReader, SyntaxErrorsAndPositions) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} \n\t\r ", ""},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

TEST(JsonReader, DepthBudget) {
  // 127 levels read; the 128th open level fails.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
  // A million opening brackets fail at once rather than exhausting the stack.
  std::string huge(1'000'000, '[');
  EXPECT_EQ(parse(huge).error().message, "recursion limit exceeded");
}

TEST(JsonReader, ValuesAndNumbers) {
  auto r = parse(R"({"b":1,"a":[true,false,null,-5,18446744073709551615,18446744073709551616,1.5,-0,"x\u00e9\ud83d\ude00"]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const Json& j = *r;
  EXPECT_EQ(j.begin().key(), "b");  // insertion order kept
  const Json& a = j["a"];
  EXPECT_TRUE(a[3].is_number_integer());
  EXPECT_EQ(a[3].get<int64_t>(), -5);
  EXPECT_TRUE(a[4].is_number_unsigned());
  EXPECT_EQ(a[4].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(a[5].is_number_float());  // too wide for 64 bits
  EXPECT_TRUE(a[7].is_number_float());  // negative zero is floating point
  EXPECT_TRUE(std::signbit(a[7].get<double>()));
  EXPECT_EQ(a[8].get<std::string>(), "x\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonReader, RepeatedKeyKeepsLastValueAtFirstPlace) {
  auto r = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dump(*r), R"({"a":3,"b":2})");
}

}  // namespace
}  // namespace qv::json
