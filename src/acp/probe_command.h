// The `acp` subcommand: runs the probe on its own runtime, prints the report
// and gives the exit status.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace qv::acp {

// The subcommand's options, as the command line gives them.
struct AcpOptions {
  std::string command;                      // --command (required)
  std::optional<std::filesystem::path> cwd;  // --cwd
  std::string prompt = "Say hello in one short sentence.";  // --prompt
  bool json = false;                        // --json
  bool probe = false;                       // --probe
  bool no_prompt = false;                   // --no-prompt
  bool reject_permissions = false;          // --reject-permissions
};

// The session folder: --cwd unchanged, else the current folder, else "/".
std::string resolve_probe_cwd(const std::optional<std::filesystem::path>& cwd);

// Runs the probe and prints the report to out (failures to start the runtime
// to err); returns 0 or 1.
int run_acp_command(const AcpOptions& options, std::ostream& out, std::ostream& err);
// The same on standard output and standard error.
int run_acp_command(const AcpOptions& options);

}  // namespace qv::acp
