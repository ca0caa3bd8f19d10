// Hands a parsed subcommand to its handler.
#pragma once

#include <string_view>

#include "cli/command_line.h"

namespace qv::cli {

// Runs the handler of cli.command (which must be set) and returns the exit status.
int dispatch(const Cli& cli);

// The first-run onboarding of a bare `quillvane` in an interactive console.
int run_onboarding_or_report();

// For a handler that this build does not have yet: one "error: ..." line, 1.
int not_wired(std::string_view what);

}  // namespace qv::cli
