// A throw-away git repository in a temporary folder, driven by the real git.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.h"
#include "support/scoped_env.h"
#include "tracking/change_tracker.h"

namespace qv::tracking::test {

class TempRepo {
 public:
  // git init with a local identity; `init` false gives a plain folder.
  explicit TempRepo(bool init = true);
  ~TempRepo();
  TempRepo(const TempRepo&) = delete;
  TempRepo& operator=(const TempRepo&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path at(std::string_view rel) const { return root_ / std::string(rel); }

  // Runs git in the repository; fails the test when git fails.
  std::string git(std::vector<std::string> args) const;
  void write(std::string_view rel, std::string_view bytes) const;
  std::string read(std::string_view rel) const;
  void commit_all(std::string_view message = "commit") const;

  // What a reject must give back: git's status and every file's bytes and mode.
  struct State {
    std::string status;
    std::map<std::string, std::pair<std::string, int>> files;
    bool operator==(const State&) const = default;
  };
  State state() const;

 private:
  // The tester's own git configuration stays out; repositories set what they test.
  test_support::ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  test_support::ScopedEnv no_global_config_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  std::filesystem::path root_;
};

// Sets an environment variable for a scope.
using ScopedEnv = test_support::ScopedEnv;

// The tests' runtime, and a task awaited to its end on it.
async::Runtime& runtime();
template <class T>
T await(async::Task<T> task) {
  return runtime().block_on(std::move(task));
}

// The tracker's calls, each awaited to its end, as the daemon's own work.
std::shared_ptr<ChangeTracker> create_tracker(const std::filesystem::path& cwd, GitRunner git = system_git());
void snapshot(ChangeTracker& tracker);
std::vector<FileChange> collect(ChangeTracker& tracker);
void revert(ChangeTracker& tracker, const std::vector<FileChange>& changes);

}  // namespace qv::tracking::test
