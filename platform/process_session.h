// The processes of a terminal session, through /proc: a pty's child leads a
// session of its own, and a job-control shell puts each job into a process
// group of its own inside it, so ending the session's processes (not one
// group) ends everything the terminal started.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace qv::platform {

// The live (not zombie) processes whose session id is sid.
std::vector<pid_t> session_processes(pid_t sid);

// Sends SIGKILL to every live process of session sid, pass after pass, until
// a pass finds no process it has not signalled yet; returns how many were
// signalled. sid must be pinned (its leader not yet reaped), or the number
// may name someone else's session.
int kill_session(pid_t sid);

// How a child that has ended ended, read without reaping it.
struct ChildExit {
  // The exit status, or 128 + the signal number for a child ended by a
  // signal; absent when the end could not be read.
  std::optional<int> code;
};

// nullopt while the child runs.
std::optional<ChildExit> peek_child_exit(pid_t pid);

// Waits for the child to end and reaps it.
void reap_child(pid_t pid);

}  // namespace qv::platform
