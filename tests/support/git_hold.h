// git as the daemon runs it, with a seam: once armed, the next run of one
// command ("status" unless told: a turn's change collection begins with
// one; "rev-parse" is the probe of a session's folder) waits until
// released.
//
//   GitHold git;
//   git.add_to(env);           // the daemon's environment puts this git first
//   git.arm();                 // or have a script write git.armed_file()
//   ... wait until git.held_file() exists ...
//   git.release();
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "support/real_git.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::test_support {

class GitHold {
 public:
  explicit GitHold(const std::string& command = "status") {
    std::ofstream(dir_.path() / "git") << "#!/bin/sh\n"
                                          "for arg in \"$@\"; do\n"
                                          "  if [ \"$arg\" = "
                                       << command
                                       << " ]; then\n"
                                          "    if mv \"$QV_GIT_HOLD/armed\" \"$QV_GIT_HOLD/held\" 2>/dev/null; then\n"
                                          "      until [ -e \"$QV_GIT_HOLD/release\" ]; do sleep 0.02; done\n"
                                          "    fi\n"
                                          "    break\n"
                                          "  fi\n"
                                          "done\n"
                                          "exec '"
                                       << real_git() << "' \"$@\"\n";
    ::chmod((dir_.path() / "git").c_str(), 0755);
  }

  // The daemon's environment entries that put this git first.
  void add_to(std::map<std::string, std::string>& env) const {
    env["PATH"] = dir_.path().string() + ":" + std::getenv("PATH");
    env["QV_GIT_HOLD"] = dir_.path().string();
  }

  // Written to arm the seam, written by the held run, written to release it.
  std::filesystem::path armed_file() const { return dir_.path() / "armed"; }
  std::filesystem::path held_file() const { return dir_.path() / "held"; }
  std::filesystem::path release_file() const { return dir_.path() / "release"; }

  void arm() const {
    std::filesystem::remove(held_file());
    std::filesystem::remove(release_file());
    std::ofstream(armed_file()) << "";
  }
  // Bounded: a minute.
  bool wait_held() const {
    for (int look = 0; look < 3000; ++look) {
      if (std::filesystem::exists(held_file())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void release() const { std::ofstream(release_file()) << ""; }

 private:
  TempDir dir_;
};

// A GitHold first on this process's own PATH, for a daemon run inside the
// test, until it goes.
class GitHoldOnPath : public GitHold {
 public:
  explicit GitHoldOnPath(const std::string& command = "status") : GitHold(command) {
    std::map<std::string, std::string> env;
    add_to(env);
    path_.set(env["PATH"]);
    hold_.set(env["QV_GIT_HOLD"]);
  }

 private:
  ScopedEnv path_{"PATH", std::getenv("PATH")};
  ScopedEnv hold_{"QV_GIT_HOLD", nullptr};
};

}  // namespace qv::test_support
