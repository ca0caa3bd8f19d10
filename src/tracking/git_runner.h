// How the tracker runs git: an argument vector, never a shell.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/asio.h"

namespace qv::tracking {

// Runs `git` with `args` (the words after the program name) and `input` on its
// standard input, awaits it, and yields its standard output when it exited
// with code 0; nullopt when it could not be started or failed.
using GitRunner =
    std::function<async::Task<std::optional<std::string>>(std::vector<std::string> args, std::string input)>;

// The `git` found on PATH, with the daemon's environment plus
// GIT_OPTIONAL_LOCKS=0 so that looking never takes the index lock from the
// agent's own git commands; standard input is a pipe fed with `input`;
// standard error is discarded. It is awaited on the caller's executor, so a
// slow git (a network share, a sleeping disk) holds no thread. A run that
// takes over five minutes is killed and counts as failed.
GitRunner system_git();

}  // namespace qv::tracking
