// git as the daemon runs it, slow in one folder (a network share, a
// sleeping disk): every run that names the folder notes itself and waits
// until released; every other run goes straight to the real git.
//
//   HeldGit git(folder);
//   ScopedEnv path("PATH", git.path());   // or env["PATH"] = git.path()
//   ... git.wait_held(30) ...
//   git.release();
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/real_git.h"
#include "support/temp_dir.h"

namespace qv::test_support {

class HeldGit {
 public:
  explicit HeldGit(const std::filesystem::path& folder) {
    const std::string dir = dir_.path().string();
    std::ofstream(dir_.path() / "git") << "#!/bin/sh\n"
                                          "for arg in \"$@\"; do\n"
                                          "  if [ \"$arg\" = '"
                                       << folder.string()
                                       << "' ]; then\n"
                                          "    echo $$ >> '"
                                       << dir
                                       << "/held'\n"
                                          "    until [ -e '"
                                       << dir
                                       << "/release' ]; do sleep 0.02; done\n"
                                          "    break\n"
                                          "  fi\n"
                                          "done\n"
                                          "exec '"
                                       << real_git() << "' \"$@\"\n";
    ::chmod((dir_.path() / "git").c_str(), 0755);
  }

  // PATH with this git first.
  std::string path() const { return dir_.path().string() + ":" + std::getenv("PATH"); }
  // Written by each held run (a line each); written to release them all.
  std::filesystem::path held_file() const { return dir_.path() / "held"; }
  std::filesystem::path release_file() const { return dir_.path() / "release"; }

  // The runs held so far.
  std::size_t held() const {
    std::ifstream in(held_file());
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  // Bounded: a minute.
  bool wait_held(std::size_t count) const {
    for (int look = 0; look < 3000; ++look) {
      if (held() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void release() const { std::ofstream(release_file()) << ""; }

 private:
  TempDir dir_;
};

}  // namespace qv::test_support
