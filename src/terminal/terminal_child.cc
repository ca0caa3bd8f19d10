#include "terminal/terminal_child.h"

#include <csignal>

#include "platform/process_session.h"

namespace qv::terminal {

TerminalChild::~TerminalChild() {
  kill_session();
  reap();
}

void TerminalChild::kill_session() {
  std::lock_guard lock(mutex_);
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  platform::kill_session(pid_);
}

bool TerminalChild::session_alive() {
  std::lock_guard lock(mutex_);
  return !reaped_ && pid_ > 0 && !platform::session_processes(pid_).empty();
}

void TerminalChild::reap() {
  std::lock_guard lock(mutex_);
  if (reaped_ || pid_ <= 0) return;
  platform::reap_child(pid_);
  reaped_ = true;
}

bool TerminalChild::reaped() {
  std::lock_guard lock(mutex_);
  return reaped_;
}

}  // namespace qv::terminal
