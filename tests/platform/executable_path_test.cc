#include "platform/executable_path.h"
#include "platform/terminal.h"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

TEST(ExecutablePath, NamesThisTestProgramAndStaysTheSame) {
  const auto& path = own_executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "qv_platform_tests");
  EXPECT_EQ(&own_executable_path(), &path);
}

TEST(Terminal, AnsweringNeverFails) {
  // Under ctest the streams are pipes; only check that the query is safe.
  (void)stdin_is_terminal();
  (void)stdout_is_terminal();
}

}  // namespace
}  // namespace qv::platform
