#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/log_capture.h"
#include "test_repo.h"
#include "tracking/change_tracker.h"

using namespace std::string_literals;

namespace qv::tracking {
namespace {

using test::collect;
using test::create_tracker;
using test::revert;
using test::snapshot;
using test::TempRepo;

// A repository state before the turn (`before`), what the agent does
// (`agent`), and the expectation: a reject gives back every file's bytes and
// mode and git's status as they were when the turn started.
struct RevertCase {
  std::string name;
  std::function<void(const TempRepo&)> before;
  std::function<void(const TempRepo&)> agent;

  friend void PrintTo(const RevertCase& c, std::ostream* os) { *os << c.name; }
};

void chmod(const TempRepo& repo, std::string_view rel, int mode) { ::chmod(repo.at(rel).c_str(), mode); }

std::vector<RevertCase> revert_cases() {
  const std::string latin1 = "na\xefve caf\xe9\n";
  return {
      {"modified", {}, [](auto& r) { r.write("a.txt", "changed\n"); }},
      {"dirty_edited_again", [](auto& r) { r.write("a.txt", "user\n"); },
       [](auto& r) { r.write("a.txt", "agent\n"); }},
      {"dirty_untouched", [](auto& r) { r.write("a.txt", "user\n"); },
       [](auto& r) { r.write("b.txt", "agent\n"); }},
      {"added", {}, [](auto& r) { r.write("new.txt", "new\n"); }},
      {"added_and_staged", {}, [](auto& r) {
         r.write("new.txt", "new\n");
         r.git({"add", "new.txt"});
       }},
      {"deleted", {}, [](auto& r) { std::filesystem::remove(r.at("b.txt")); }},
      {"git_rm", {}, [](auto& r) { r.git({"rm", "-q", "b.txt"}); }},
      {"rm_cached_and_edited", {}, [](auto& r) {
         r.git({"rm", "-q", "--cached", "b.txt"});
         r.write("b.txt", "edited after untracking\n");
       }},
      {"staged_rename", {}, [](auto& r) { r.git({"mv", "a.txt", "moved.txt"}); }},
      {"staged_edit", {}, [](auto& r) {
         r.write("a.txt", "staged\n");
         r.git({"add", "a.txt"});
         r.write("a.txt", "staged then edited\n");
       }},
      {"dirty_then_staged_by_agent", [](auto& r) { r.write("a.txt", "user\n"); }, [](auto& r) {
         r.write("a.txt", "agent\n");
         r.git({"add", "a.txt"});
       }},
      {"untracked_then_staged_by_agent", [](auto& r) { r.write("mine.txt", "user\n"); }, [](auto& r) {
         r.write("mine.txt", "agent\n");
         r.git({"add", "mine.txt"});
       }},
      {"binary_clean", {}, [](auto& r) { r.write("blob.bin", "\0\xff\x01 changed"s); }},
      {"binary_dirty", [](auto& r) { r.write("blob.bin", "\0user"s); },
       [](auto& r) { r.write("blob.bin", "\0agent"s); }},
      {"oversized_clean", {}, [](auto& r) { r.write("a.txt", std::string(kMaxTextBytes + 1, 'o')); }},
      {"untracked_folder", {}, [](auto& r) {
         r.write("newdir/one.txt", "1\n");
         r.write("newdir/deep/two.txt", "2\n");
       }},
      {"existing_untracked_edited", [](auto& r) { r.write("notes.txt", "mine\n"); },
       [](auto& r) { r.write("notes.txt", "agent's\n"); }},
      {"existing_untracked_folder_grows", [](auto& r) { r.write("scratch/keep.txt", "keep\n"); },
       [](auto& r) {
         r.write("scratch/more.txt", "more\n");
         r.write("scratch/keep.txt", "changed\n");
       }},
      {"names_with_space_and_accent", {}, [](auto& r) {
         r.write("caf\xc3\xa9 au lait.txt", "changed\n");
         r.write("new dir/\xc3\xa9t\xc3\xa9 file.txt", "new\n");
       }},
      {"latin1_dirty_byte_for_byte", [latin1](auto& r) { r.write("latin1.txt", latin1 + "user \xe0\n"); },
       [](auto& r) { r.write("latin1.txt", "rewritten as utf-8: caf\xc3\xa9\n"); }},
      {"latin1_clean", {}, [](auto& r) { r.write("latin1.txt", "agent\n"); }},
      {"deleted_before_recreated", [](auto& r) { std::filesystem::remove(r.at("b.txt")); },
       [](auto& r) { r.write("b.txt", "recreated\n"); }},
      {"dirty_discarded_by_agent", [](auto& r) { r.write("a.txt", "user\n"); },
       [](auto& r) { r.git({"checkout", "--", "a.txt"}); }},
      {"mode_change", {}, [](auto& r) { chmod(r, "a.txt", 0755); }},
      {"dirty_mode_change", [](auto& r) { r.write("a.txt", "user\n"); }, [](auto& r) { chmod(r, "a.txt", 0700); }},
      {"dirty_executable_deleted", [](auto& r) {
         r.write("run.sh", "#!/bin/sh\necho user\n");
         chmod(r, "run.sh", 0750);
       },
       [](auto& r) { std::filesystem::remove(r.at("run.sh")); }},
      {"file_replaced_by_symlink", {}, [](auto& r) {
         std::filesystem::remove(r.at("a.txt"));
         std::filesystem::create_symlink("/etc/hostname", r.at("a.txt"));
       }},
      {"subfolder_file", {}, [](auto& r) {
         r.write("sub/c.txt", "changed\n");
         r.write("sub/new.txt", "new\n");
       }},
  };
}

class RevertTest : public ::testing::TestWithParam<RevertCase> {};

TEST_P(RevertTest, RejectRestoresTheStateAtTurnStart) {
  TempRepo repo;
  repo.write("a.txt", "alpha\n");
  repo.write("b.txt", "beta\n");
  repo.write("sub/c.txt", "gamma\n");
  repo.write("blob.bin", "\0\1\2\3"s);
  repo.write("latin1.txt", "na\xefve caf\xe9\n");
  repo.write("caf\xc3\xa9 au lait.txt", "coffee\n");
  repo.commit_all("base");
  const auto& c = GetParam();
  if (c.before) c.before(repo);

  auto tracker = create_tracker(repo.root() / "sub");
  ASSERT_TRUE(tracker->git_enabled());
  snapshot(*tracker);
  auto before = repo.state();
  c.agent(repo);
  auto changes = collect(*tracker);
  ASSERT_FALSE(changes.empty());

  revert(*tracker, changes);
  EXPECT_EQ(repo.state(), before);

  // Reverting the same list again changes nothing.
  revert(*tracker, changes);
  EXPECT_EQ(repo.state(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, RevertTest, ::testing::ValuesIn(revert_cases()),
                         [](const auto& info) { return info.param.name; });

class RevertSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "alpha\n");
    repo.commit_all("base");
    tracker = create_tracker(repo.root());
  }

  TempRepo repo;
  std::shared_ptr<ChangeTracker> tracker;
};

TEST_F(RevertSafetyTest, EmptyListRunsNothing) {
  int runs = 0;
  GitRunner counting = [&runs, real = system_git()](std::vector<std::string> args, std::string input) {
    ++runs;
    return real(std::move(args), std::move(input));
  };
  auto counted = create_tracker(repo.root(), counting);
  runs = 0;
  revert(*counted, {});
  EXPECT_EQ(runs, 0);
}

TEST_F(RevertSafetyTest, IgnoredFileMadeVisibleIsNeverRemoved) {
  repo.write(".gitignore", "secret.env\n");
  repo.write("secret.env", "KEY=1\n");
  repo.commit_all();
  snapshot(*tracker);
  repo.write(".gitignore", "# nothing ignored now\n");
  auto changes = collect(*tracker);
  ASSERT_EQ(changes.size(), 2u);
  revert(*tracker, changes);
  EXPECT_EQ(repo.read("secret.env"), "KEY=1\n");
  EXPECT_EQ(repo.read(".gitignore"), "secret.env\n");
}

TEST_F(RevertSafetyTest, DirtyOversizedFileChangedIsLeftAlone) {
  const std::string user(kMaxTextBytes + 5, 'u');
  repo.write("a.txt", user);
  snapshot(*tracker);
  repo.write("a.txt", user + "agent");
  auto changes = collect(*tracker);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].binary);
  core::log::LogCapture capture("warn");
  revert(*tracker, changes);
  // Its earlier bytes were not kept; restoring HEAD would lose the user's work.
  EXPECT_EQ(repo.read("a.txt"), user + "agent");
  // The user is told which file the reject could not put back.
  std::size_t said = 0;
  for (const auto& line : capture.lines()) {
    said += line.find("reject left a file as the turn changed it") != std::string::npos &&
            line.find("a.txt") != std::string::npos;
  }
  EXPECT_EQ(said, 1u);
}

TEST_F(RevertSafetyTest, NeverWritesThroughASymlink) {
  TempRepo outside(/*init=*/false);
  outside.write("target.txt", "outside\n");
  repo.write("a.txt", "user\n");
  snapshot(*tracker);
  std::filesystem::remove(repo.at("a.txt"));
  std::filesystem::create_symlink(outside.at("target.txt"), repo.at("a.txt"));
  auto changes = collect(*tracker);
  ASSERT_EQ(changes.size(), 1u);
  revert(*tracker, changes);
  EXPECT_EQ(outside.read("target.txt"), "outside\n");
  EXPECT_FALSE(std::filesystem::is_symlink(repo.at("a.txt")));
  EXPECT_EQ(repo.read("a.txt"), "user\n");
}

}  // namespace
}  // namespace qv::tracking
