// The process entry of `quillvane`.
#pragma once

namespace qv::cli {

// Prepares the process, parses the command line and runs the chosen command;
// returns the process exit status.
int run_entry(int argc, char** argv);

}  // namespace qv::cli
