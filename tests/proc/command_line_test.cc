#include "proc/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::proc {
namespace {

struct SplitCase {
  std::string text;
  std::vector<std::string> words;
  std::string error;  // a piece of the message; empty when the split succeeds
};

TEST(ProcCommandLine, SplitsLikeAPosixShellWithoutExpanding) {
  const SplitCase cases[] = {
      {"", {}, ""},
      {" \t\n ", {}, ""},
      {"agent", {"agent"}, ""},
      {"  npx  -y   pkg@1.2 ", {"npx", "-y", "pkg@1.2"}, ""},
      {"a\tb\nc", {"a", "b", "c"}, ""},
      {"'single quoted' word", {"single quoted", "word"}, ""},
      {"'it''s'", {"its"}, ""},
      {"'no \\ escapes \"here\"'", {"no \\ escapes \"here\""}, ""},
      {"\"double quoted\" x", {"double quoted", "x"}, ""},
      {"\"a \\\" b \\\\ c \\$d \\`e\"", {"a \" b \\ c $d `e"}, ""},
      {"\"keep \\n and \\q\"", {"keep \\n and \\q"}, ""},
      {"\"line\\\ncontinued\"", {"linecontinued"}, ""},
      {"esc\\ aped\\\"q", {"esc aped\"q"}, ""},
      {"a\\\nb", {"ab"}, ""},
      {"pre'mid'\"post\"", {"premidpost"}, ""},
      {"'' \"\" x", {"", "", "x"}, ""},
      {"$HOME ~ *.txt `id` $(id)", {"$HOME", "~", "*.txt", "`id`", "$(id)"}, ""},
      {"a;b|c&&d", {"a;b|c&&d"}, ""},
      {"'unterminated", {}, "unterminated single quote"},
      {"x \"unterminated", {}, "unterminated double quote"},
      {"\"ends with escape\\\"", {}, "unterminated double quote"},
      {"trailing\\", {}, "trailing backslash"},
      {"caf\xC3\xA9 \xE2\x86\x92", {"caf\xC3\xA9", "\xE2\x86\x92"}, ""},
  };
  for (const auto& c : cases) {
    auto r = split_command_line(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.words) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace qv::proc
