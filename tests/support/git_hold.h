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

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/real_git.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qv::test_support {

class GitHold {
 public:
  explicit GitHold(const std::string& command = "status") {
    write_git_stand_in(dir_.path(), command,
                       "    if mv \"$QV_GIT_HOLD/armed\" \"$QV_GIT_HOLD/held\" 2>/dev/null; then\n"
                       "      until [ -e \"$QV_GIT_HOLD/release\" ]; do sleep 0.02; done\n"
                       "    fi\n");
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
    return wait_until([&] { return std::filesystem::exists(held_file()); });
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
