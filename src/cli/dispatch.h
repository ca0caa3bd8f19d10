// Hands a parsed subcommand to its handler.
#pragma once

#include "cli/command_line.h"

namespace qv::cli {

// Runs the handler of cli.command (which must be set) and returns the exit status.
int dispatch(const Cli& cli);

}  // namespace qv::cli
