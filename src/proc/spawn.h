#pragma once

// Starting a child process: the part shared by Child (asynchronous) and
// run_capture (blocking). The child runs in its own process group, with every
// descriptor other than its three standard streams closed, and failures to start
// it (including exec failures in the child) are reported here: by spawn_process
// at once, by fork_process's report once the child has got that far.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "proc/command.h"
#include "proc/error.h"
#include "proc/exit_status.h"
#include "proc/fd.h"

namespace qv::proc {

struct Spawned {
  pid_t pid = -1;
  // The parent's ends of the piped streams; invalid for inherited or null streams.
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
};

// Starts cmd and waits until it runs (or failed to).
std::expected<Spawned, Error> spawn_process(const Command& cmd);

// A child forked from cmd, on its way to exec: `report` turns readable once
// the program runs (end of file) or failed to (a failure record, after
// which the child exits at once).
struct Forked {
  Spawned spawned;
  UniqueFd report;
  std::string path;  // the program found on PATH
};
std::expected<Forked, Error> fork_process(const Command& cmd);

// Reads the report of `forked`, waiting for it unless it is readable:
// nullopt once the program runs, else why it could not (the child is then
// ending, and still to be reaped).
std::optional<Error> exec_failure(const Forked& forked, const Command& cmd);

// The executable that `program` names: itself when it has a "/", otherwise the
// first executable match on PATH (this process's). nullopt when none exists.
std::optional<std::string> find_program(const std::string& program);

// A pidfd for pid, or an invalid fd where the kernel has none.
UniqueFd open_pidfd(pid_t pid);

// Blocking waitpid for pid, retried on EINTR.
ExitStatus wait_blocking(pid_t pid);

}  // namespace qv::proc
