// The process a terminal runs: the leader of a session of its own on the
// terminal's pty. It is left unreaped (a zombie once it has ended) until the
// terminal is shut down, so its id keeps naming that session, and no other,
// when the shutdown kills the session's processes.
#pragma once

#include <sys/types.h>

#include <mutex>

namespace qv::terminal {

class TerminalChild {
 public:
  explicit TerminalChild(pid_t pid) : pid_(pid) {}
  // Kills and reaps what is still there: nothing a terminal started outlives it.
  ~TerminalChild();
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;

  pid_t pid() const { return pid_; }

  // Kills every process of the child's session (the leader and the groups a
  // job-control shell made for its jobs). Nothing once reaped.
  void kill_session();
  // Whether any process of the session still runs (zombies aside).
  bool session_alive();
  // Waits for the leader to end and reaps it (blocking); once.
  void reap();
  bool reaped();

 private:
  const pid_t pid_;
  std::mutex mutex_;  // a kill never runs after the reap, when the id may be reused
  bool reaped_ = false;
};

}  // namespace qv::terminal
