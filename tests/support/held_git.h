// git as the daemon runs it, slow in one folder (a network share, a
// sleeping disk): every run that names the folder notes itself and waits
// until released, or until this is gone; every other run goes straight to
// the real git. (`flock` holds them.)
//
//   HeldGit git(folder);
//   ScopedEnv path("PATH", git.path());   // or env["PATH"] = git.path()
//   ... git.wait_held(30) ...
//   git.release();
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/real_git.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qv::test_support {

class HeldGit {
 public:
  explicit HeldGit(const std::filesystem::path& folder) {
    const std::string dir = "'" + dir_.path().string() + "'";
    // One process holds a lock until released (or gone, or ten minutes on),
    // and the held runs wait for it: many held runs look at nothing.
    const std::string holder = "flock -x " + dir + "/lock sh -c 'touch \"$0/holding\"; i=0; until [ -e \"$0/release\" ] "
                               "|| [ ! -d \"$0\" ] || [ $i -ge 12000 ]; do sleep 0.05; i=$((i+1)); done' " + dir + " &";
    holding_ = std::system(holder.c_str()) == 0 && wait_until([&] { return std::filesystem::exists(dir_.path() / "holding"); });
    write_git_stand_in(dir_.path(), "'" + folder.string() + "'",
                       "    echo $$ >> " + dir + "/held\n    flock -s " + dir + "/lock true\n");
  }
  // Nothing stays held past its test.
  ~HeldGit() { release(); }
  HeldGit(const HeldGit&) = delete;
  HeldGit& operator=(const HeldGit&) = delete;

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
  // Bounded: a minute. False too when the lock could not be taken.
  bool wait_held(std::size_t count) const {
    return holding_ && wait_until([&] { return held() >= count; });
  }
  void release() const { std::ofstream(release_file()) << ""; }

 private:
  TempDir dir_;
  bool holding_ = false;
};

}  // namespace qv::test_support
