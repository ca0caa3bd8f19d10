#include "platform/executable_path.h"
#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace qv::platform {
namespace {

TEST(ExecutablePath, NamesThisTestProgramAndStaysTheSame) {
  const auto& path = own_executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "qv_platform_tests");
  EXPECT_EQ(&own_executable_path(), &path);
}

// Each stream in turn is pointed at a pseudo-terminal, a pipe and nothing,
// then put back; the answers are checked once it is back.
TEST(Terminal, AnswersForWhatTheStreamIsNow) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);

  struct Stream {
    int fd;
    bool (*is_terminal)();
    int pipe_end;
  };
  for (const Stream& s : {Stream{STDIN_FILENO, stdin_is_terminal, pipe_ends[0]},
                          Stream{STDOUT_FILENO, stdout_is_terminal, pipe_ends[1]}}) {
    std::fflush(stdout);
    const int saved = ::dup(s.fd);
    ASSERT_GE(saved, 0);
    ::dup2(terminal, s.fd);
    const bool on_terminal = s.is_terminal();
    ::dup2(s.pipe_end, s.fd);
    const bool on_pipe = s.is_terminal();
    ::close(s.fd);
    const bool closed = s.is_terminal();
    ::dup2(saved, s.fd);
    ::close(saved);
    EXPECT_TRUE(on_terminal) << "fd " << s.fd;
    EXPECT_FALSE(on_pipe) << "fd " << s.fd;
    EXPECT_FALSE(closed) << "fd " << s.fd;
  }
  for (int fd : {master, terminal, pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

}  // namespace
}  // namespace qv::platform
