// The agent command-line programs found on the search path, cached per
// daemon run until a rescan.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::terminal {

struct DiscoveredCli {
  std::string name;  // one of the known program names
  std::string path;  // the file found
};

struct LaunchCache {
  std::mutex mutex;
  std::optional<std::vector<DiscoveredCli>> programs;  // absent until the first scan
};

}  // namespace qv::terminal
