// Runs the acp probe handler with the subcommand's flags, for end-to-end tests.
#include <cstring>
#include <iostream>
#include <string>

#include "acp/probe_command.h"

int main(int argc, char** argv) {
  qv::acp::AcpOptions options;
  bool have_command = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--command") {
      options.command = value();
      have_command = true;
    } else if (arg == "--cwd") {
      options.cwd = value();
    } else if (arg == "--prompt") {
      options.prompt = value();
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--probe") {
      options.probe = true;
    } else if (arg == "--no-prompt") {
      options.no_prompt = true;
    } else if (arg == "--reject-permissions") {
      options.reject_permissions = true;
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (!have_command) {
    std::cerr << "--command is required\n";
    return 2;
  }
  return qv::acp::run_acp_command(options);
}
