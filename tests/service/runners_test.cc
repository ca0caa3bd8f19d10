#include "service/runners.h"

#include <gtest/gtest.h>

namespace qv::service {
namespace {

TEST(Runners, ExitStatusText) {
  EXPECT_EQ(describe_exit(proc::ExitStatus{0, 0}), "exit code: 0");
  EXPECT_EQ(describe_exit(proc::ExitStatus{3, 0}), "exit code: 3");
  EXPECT_EQ(describe_exit(proc::ExitStatus{-1, 9}).rfind("killed by signal 9", 0), 0u);
}

TEST(Runners, RunSilentlyNamesTheCommandAndItsExit) {
  EXPECT_TRUE(run_silently("sh", {"-c", "echo noise; echo more >&2"}));
  auto failed = run_silently("sh", {"-c", "exit 4"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "`sh -c exit 4` exited with exit code: 4");
  auto missing = run_silently("qv-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

TEST(Runners, RunAndCaptureGivesOutputOnlyOnSuccess) {
  auto out = run_and_capture("sh", {"-c", "printf 'enabled\\n\\377'; echo ignored >&2"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "enabled\n\xEF\xBF\xBD");
  auto failed = run_and_capture("sh", {"-c", "echo partial; exit 1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "`sh` failed: exit code: 1");
  EXPECT_FALSE(run_and_capture("qv-no-such-program", {}));
}

}  // namespace
}  // namespace qv::service
