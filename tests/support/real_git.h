// The git on PATH, for a stand-in that runs it after its own seam.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace qv::test_support {

inline std::string real_git() {
  std::stringstream path(std::getenv("PATH"));
  for (std::string folder; std::getline(path, folder, ':');) {
    const auto candidate = std::filesystem::path(folder) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "git";
}

}  // namespace qv::test_support
