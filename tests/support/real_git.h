// The git on PATH, for a stand-in that runs it after its own seam.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A `git` in the folder `bin` that, given `word` among its arguments (as
// the shell quotes it), first runs `hold` (shell lines), and then the real
// git with its arguments.
inline void write_git_stand_in(const std::filesystem::path& bin, const std::string& word, const std::string& hold) {
  std::ofstream(bin / "git") << "#!/bin/sh\n"
                                "for arg in \"$@\"; do\n"
                                "  if [ \"$arg\" = "
                             << word << " ]; then\n"
                             << hold << "    break\n"
                                        "  fi\n"
                                        "done\n"
                                        "exec '"
                             << real_git() << "' \"$@\"\n";
  ::chmod((bin / "git").c_str(), 0755);
}

}  // namespace qv::test_support
