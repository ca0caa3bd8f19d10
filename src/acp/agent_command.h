// The child-process command of an agent: program found on the search path,
// working folder, piped standard streams, and an environment in which the
// program's own folder comes first on PATH.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "proc/command.h"

namespace qv::acp {

// words: program first, then its arguments (at least one word). env: the
// agent's own variables, in order; an entry named exactly "PATH" is ignored,
// a later entry for the same name wins. Never fails: a failure to start shows
// when the command is started.
proc::Command build_agent_command(const std::vector<std::string>& words, const std::string& cwd,
                                  const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace qv::acp
