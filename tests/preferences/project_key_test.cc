#include "preferences/project_key.h"

#include <gtest/gtest.h>

namespace qv::preferences {
namespace {

TEST(NormalizeCwd, Table) {
  struct Case {
    const char* cwd;
    const char* key;
  };
  const Case cases[] = {
      {"  C:/work/app//  ", "C:/work/app"},
      {"/home/u/app/", "/home/u/app"},
      {"/home/u/app", "/home/u/app"},
      {"/", "/"},
      {" / ", "/"},
      {"//", ""},
      {"///", ""},
      {"C:\\work\\app\\", "C:\\work\\app\\"},
      {"\t/a/b/\n", "/a/b"},
      {"\u00a0/a/b/\u3000", "/a/b"},  // Unicode white space, not just ASCII
      {"/a/B/../c/./", "/a/B/../c/."},
      {"~/app/", "~/app"},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_cwd(c.cwd), c.key) << '"' << c.cwd << '"';
}

}  // namespace
}  // namespace qv::preferences
