#include "proc/capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qv::proc {
namespace {

using namespace std::chrono_literals;

Command shell(std::string script) { return Command{.argv = {"/bin/sh", "-c", std::move(script)}}; }

TEST(ProcCapture, FeedsStdinAndCollectsBothStreams) {
  auto r = run_capture(shell("cat; echo oops >&2; exit 4"), "hello\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->status.code, 4);
  EXPECT_FALSE(r->status.success());
}

TEST(ProcCapture, ManyMegabytesEachWayDoNotDeadlock) {
  // The child writes stderr while its stdout is still full, and reads all of its
  // input before writing anything: a sequential reader or writer would hang.
  std::string input(3 << 20, 'i');
  auto r = run_capture(shell("wc -c >&2; head -c 4000000 /dev/zero | tr '\\0' o; "
                          "head -c 4000000 /dev/zero | tr '\\0' e >&2; "
                          "head -c 100 /dev/zero | tr '\\0' o"),
                       input);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->status.success()) << r->status.to_string();
  EXPECT_EQ(r->out.size(), 4000100u);
  EXPECT_EQ(r->out.find_first_not_of('o'), std::string::npos);
  ASSERT_GT(r->err.size(), 4000000u);
  EXPECT_EQ(std::stol(r->err), 3 << 20);
}

TEST(ProcCapture, WorkingFolderAndEnvironment) {
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  Command cmd = shell("pwd; echo \"$QV_CAPTURE_TEST\"");
  cmd.cwd = dir.string();
  cmd.env = Environment::current();
  cmd.env->set("QV_CAPTURE_TEST", "value with spaces");
  auto r = run_capture(cmd);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, dir.string() + "\nvalue with spaces\n");
}

TEST(ProcCapture, TimeoutKillsTheChild) {
  auto r = run_capture(shell("sleep 100"), {}, 50ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::timed_out);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos);
}

TEST(ProcCapture, MissingProgramIsNotFound) {
  auto r = run_capture(Command{.argv = {"qv-no-such-program-here", "--version"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(r.error().message(), "program not found: qv-no-such-program-here");
}

TEST(ProcCapture, ChildThatIgnoresItsInput) {
  // The child exits without reading: the write fails with EPIPE, which is not an error.
  auto r = run_capture(shell("exit 0"), std::string(1 << 20, 'x'));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->status.success());
}

}  // namespace
}  // namespace qv::proc
