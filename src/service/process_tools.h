// Process tools for the stop sequence: whether a process lives, killing it
// with everything it started, and whether a recorded pid is still the daemon.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace qv::service {

// The process exists (kill(pid, 0), EPERM included) and is not a zombie.
bool is_process_alive(pid_t pid);

// SIGKILLs the process and every descendant. Descendants are read from /proc
// before anything is killed: agents lead process groups of their own, so a
// group kill would miss them, and once the parent dies they are reparented.
// True when the process itself took the signal.
bool kill_process_tree(pid_t pid);

// When the process started (wall clock, about 10 ms precision); none when it
// does not exist or /proc cannot tell.
std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid);

// Whether `pid` is this user's daemon that published `created_at` (RFC 3339):
// same user, first argument "run", started no later than `created_at` plus a
// second. A pid left in a stale file may since name another process, which
// must be neither waited for nor killed.
bool is_recorded_daemon(pid_t pid, std::string_view created_at);

}  // namespace qv::service
