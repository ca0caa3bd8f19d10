// The input of the start command.
#pragma once

#include <string>
#include <vector>

#include "cli/command_line.h"

namespace qv::cli {

struct StartOptions {
  std::vector<std::string> daemon_args;  // passed on to the background daemon's `run`
  bool local = false;
  bool skip_update_check = false;
};

// "--relay-url", "--token", "--daemon-id" with their values, in that order,
// whatever the order on the command line; absent options add nothing.
std::vector<std::string> forwarded_daemon_args(const Start& start);

StartOptions start_options_from(const Start& start);

}  // namespace qv::cli
