#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "json/text_doc.h"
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

std::string repeated(std::string_view piece, int times, std::string_view separator = ",") {
  std::string out;
  for (int i = 0; i < times; ++i) (out += i ? separator : "") += piece;
  return out;
}

// `inner` inside `levels` lists.
std::string nested(int levels, std::string_view inner) {
  return std::string(static_cast<size_t>(levels), '[') + std::string(inner) + std::string(static_cast<size_t>(levels), ']');
}

// The budget counts open levels only: every container closed, empty or not,
// gives its level back, however many stand side by side.
TEST(JsonReader, DepthBudget) {
  std::string members;
  for (int i = 0; i < 200; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":{}";
  const SyntaxCase cases[] = {
      {nested(127, ""), ""},
      {nested(128, ""), "recursion limit exceeded at line 1 column 128"},
      {repeated("{\"a\":", 126, "") + "{}" + std::string(126, '}'), ""},
      {repeated("{\"a\":", 127, "") + "{}" + std::string(127, '}'), "recursion limit exceeded at line 1 column 636"},
      {nested(1, repeated("{}", 200)), ""},
      {nested(1, repeated("[]", 200)), ""},
      {"{" + members + "}", ""},
      {nested(1, repeated("{\"a\":[]}", 200)), ""},
      {nested(126, repeated("{},[]", 200)), ""},
      {nested(126, repeated("{},[]", 200) + ",[[]]"), "recursion limit exceeded at line 1 column 1328"},
      {nested(126, repeated("{}", 200) + ",{\"a\":{}}"), "recursion limit exceeded at line 1 column 732"},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.substr(0, 40) + "... (" + std::to_string(c.text.size()) + " bytes)";
    auto value = parse(c.text);
    auto doc = parse_doc(c.text);  // the typed readers' path
    if (c.error.empty()) {
      EXPECT_TRUE(value.has_value()) << shown << ": " << value.error().text();
      EXPECT_TRUE(doc.has_value()) << shown << ": " << doc.error().text();
    } else {
      ASSERT_FALSE(value.has_value()) << shown;
      EXPECT_EQ(value.error().text(), c.error) << shown;
      ASSERT_FALSE(doc.has_value()) << shown;
      EXPECT_EQ(doc.error().text(), c.error) << shown;
    }
  }
  // A million opening brackets fail at once rather than exhausting the stack.
  std::string huge(1'000'000, '[');
  EXPECT_EQ(parse(huge).error().message, "recursion limit exceeded");
  EXPECT_EQ(parse_doc(huge).error().message, "recursion limit exceeded");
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

// Whatever its form, a number too small for a double reads as zero with its
// sign, and one too large is refused.
TEST(JsonReader, NumbersBeyondTheRangeOfADouble) {
  const std::string zeros(400, '0');
  struct Case {
    std::string text;
    std::optional<double> value;  // none: refused
  };
  const Case cases[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0." + zeros + "1", 0.0},
      {"-0." + zeros + "1e5", -0.0},
      {"1" + zeros + "e-800", 0.0},
      {"1e400", std::nullopt},
      {"1" + zeros, std::nullopt},
      {"1" + zeros + "e-1", std::nullopt},
      {"-1" + zeros + ".5", std::nullopt},
      {"0." + zeros + "1e800", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.size() > 20 ? c.text.substr(0, 12) + "..." + c.text.substr(c.text.size() - 6) : c.text;
    auto r = parse(c.text);
    if (!c.value) {
      ASSERT_FALSE(r.has_value()) << shown;
      EXPECT_EQ(r.error().message, "number out of range") << shown;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << shown << ": " << r.error().text();
    ASSERT_TRUE(r->is_number_float()) << shown;
    EXPECT_EQ(r->get<double>(), 0.0) << shown;
    EXPECT_EQ(std::signbit(r->get<double>()), std::signbit(*c.value)) << shown;
  }
}

TEST(JsonReader, RepeatedKeyKeepsLastValueAtFirstPlace) {
  auto r = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dump(*r), R"({"a":3,"b":2})");
}

}  // namespace
}  // namespace qv::json
