#include "test_repo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tracking/git_runner.h"

namespace qv::tracking::test {

TempRepo::TempRepo(bool init) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-tracking-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  // The real path: git reports its top folder with symlinks resolved.
  root_ = std::filesystem::canonical(made);
  if (init) {
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Test User"});
    git({"config", "user.email", "test@example.invalid"});
    git({"config", "commit.gpgsign", "false"});
  }
}

TempRepo::~TempRepo() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string TempRepo::git(std::vector<std::string> args) const {
  args.insert(args.begin(), {"-C", root_.native()});
  auto out = await(system_git()(args, ""));
  if (!out) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    ADD_FAILURE() << "git failed: " << line;
    return {};
  }
  return *out;
}

void TempRepo::write(std::string_view rel, std::string_view bytes) const {
  auto path = at(rel);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempRepo::read(std::string_view rel) const {
  std::ifstream in(at(rel), std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void TempRepo::commit_all(std::string_view message) const {
  git({"add", "-A"});
  git({"commit", "-q", "--allow-empty", "-m", std::string(message)});
}

TempRepo::State TempRepo::state() const {
  State state;
  state.status = git({"status", "--porcelain", "-z", "--untracked-files=all"});
  for (auto it = std::filesystem::recursive_directory_iterator(root_); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    struct stat st {};
    ::stat(it->path().c_str(), &st);
    auto rel = std::filesystem::relative(it->path(), root_).native();
    state.files[rel] = {read(rel), static_cast<int>(st.st_mode & 0777)};
  }
  return state;
}

async::Runtime& runtime() {
  static async::Runtime tests_runtime({.worker_threads = 2, .blocking_threads = 1});
  return tests_runtime;
}

std::shared_ptr<ChangeTracker> create_tracker(const std::filesystem::path& cwd, GitRunner git) {
  return await(create_change_tracker(cwd, std::move(git)));
}

void snapshot(ChangeTracker& tracker) { await(tracker.snapshot_dirty_files(async::Share::daemon())); }

std::vector<FileChange> collect(ChangeTracker& tracker) {
  return await(tracker.collect_turn_changes(async::Share::daemon()));
}

void revert(ChangeTracker& tracker, const std::vector<FileChange>& changes) {
  await(tracker.revert_changes(changes, async::Share::daemon()));
}

}  // namespace qv::tracking::test
