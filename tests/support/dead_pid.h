// A pid that no process has any more, as a file left by a process that ended
// may hold: a child that has exited and been reaped. (The system hands pids
// out in turn, so it is not reused within a test.)
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test_support {

inline pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

}  // namespace qv::test_support
