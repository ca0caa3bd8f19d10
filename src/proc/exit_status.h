#pragma once

// How a child process ended.

#include <string>

namespace qv::proc {

struct ExitStatus {
  int code = -1;   // the exit code, or -1 when ended by a signal
  int signal = 0;  // the signal that ended it, or 0

  // From a waitpid() status word.
  static ExitStatus from_wait_status(int status);

  bool success() const { return signal == 0 && code == 0; }
  // "exit code 3" or "killed by signal 9 (Killed)".
  std::string to_string() const;
};

}  // namespace qv::proc
