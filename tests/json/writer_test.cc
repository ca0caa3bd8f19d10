#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::json {
namespace {

TEST(JsonWriter, Floats) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {1e-5, "0.00001"},
      {1.25e-7, "1.25e-7"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {123456.789, "123456.789"},
  };
  for (auto [v, text] : cases) {
    std::string out;
    append_float(out, v);
    EXPECT_EQ(out, text) << v;
  }
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  append_string(out, std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f/\xC3\xA9", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xC3\xA9\"");
  // Bytes that are not UTF-8 become U+FFFD instead of failing.
  out.clear();
  append_string(out, "a\xFF" "b\xC3");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

TEST(JsonWriter, CompactAndPretty) {
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = Json::array({1, "x", nullptr});
  j["e"] = Json::object();
  j["f"] = Json::array();
  EXPECT_EQ(dump(j), R"({"z":1,"a":[1,"x",null],"e":{},"f":[]})");
  EXPECT_EQ(dump_pretty(j), "{\n  \"z\": 1,\n  \"a\": [\n    1,\n    \"x\",\n    null\n  ],\n  \"e\": {},\n  \"f\": []\n}");
}

}  // namespace
}  // namespace qv::json
