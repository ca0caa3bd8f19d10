#include "tracking/change_tracker.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_repo.h"

using namespace std::string_literals;

namespace qv::tracking {
namespace {

using test::collect;
using test::create_tracker;
using test::revert;
using test::snapshot;
using test::TempRepo;

std::vector<FileChange> run_turn(ChangeTracker& tracker, const std::function<void()>& agent) {
  snapshot(tracker);
  agent();
  return collect(tracker);
}

const FileChange* find(const std::vector<FileChange>& changes, std::string_view repo_path) {
  for (const auto& change : changes) {
    if (change.repo_path == repo_path) return &change;
  }
  return nullptr;
}

class ChangeTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "alpha\n");
    repo.write("b.txt", "beta\n");
    repo.write("sub/c.txt", "gamma\n");
    repo.commit_all("base");
    tracker = create_tracker(repo.root());
    ASSERT_TRUE(tracker->git_enabled());
  }

  TempRepo repo;
  std::shared_ptr<ChangeTracker> tracker;
};

TEST_F(ChangeTrackerTest, CleanFileEditedGivesModifiedWithCommittedText) {
  auto changes = run_turn(*tracker, [&] { repo.write("a.txt", "alpha 2\n"); });
  ASSERT_EQ(changes.size(), 1u);
  const auto& change = changes[0];
  EXPECT_EQ(change.path, (repo.root() / "a.txt").native());
  EXPECT_EQ(change.kind, ChangeKind::modified);
  EXPECT_EQ(change.old_text, "alpha\n");
  EXPECT_EQ(change.new_text, "alpha 2\n");
  EXPECT_FALSE(change.binary);

  auto events = diff_events("s-1", changes);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"({"t":"diff","session_id":"s-1","path":")" + change.path +
                                  R"(","old":"alpha\n","new":"alpha 2\n"})");
}

TEST_F(ChangeTrackerTest, DirtyBeforeTurn) {
  repo.write("a.txt", "user edit\n");
  repo.write("b.txt", "user edit b\n");
  auto changes = run_turn(*tracker, [&] { repo.write("b.txt", "agent edit b\n"); });
  // a.txt untouched by the turn: nothing; b.txt edited again: old is its text at the turn's start.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].repo_path, "b.txt");
  EXPECT_EQ(changes[0].old_text, "user edit b\n");
  EXPECT_EQ(changes[0].new_text, "agent edit b\n");
}

TEST_F(ChangeTrackerTest, AddedAndDeletedFiles) {
  auto changes = run_turn(*tracker, [&] {
    repo.write("new.txt", "fresh\n");
    std::filesystem::remove(repo.at("b.txt"));
  });
  ASSERT_EQ(changes.size(), 2u);
  // Unstaged diff first (the deletion), then the status (the new file).
  EXPECT_EQ(changes[0].repo_path, "b.txt");
  EXPECT_EQ(changes[0].kind, ChangeKind::deleted);
  EXPECT_EQ(changes[0].old_text, "beta\n");
  EXPECT_EQ(changes[0].new_text, std::nullopt);
  EXPECT_EQ(changes[1].repo_path, "new.txt");
  EXPECT_EQ(changes[1].kind, ChangeKind::added);
  EXPECT_EQ(changes[1].old_text, std::nullopt);
  EXPECT_EQ(changes[1].new_text, "fresh\n");
  auto events = diff_events("s", changes);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["new"], "");
  EXPECT_EQ(events[1]["old"], "");
}

TEST_F(ChangeTrackerTest, UnstagedBeforeStagedBeforeUntracked) {
  repo.write("z.txt", "z\n");
  repo.commit_all();
  auto changes = run_turn(*tracker, [&] {
    repo.write("0-untracked.txt", "u\n");
    repo.write("a.txt", "staged\n");
    repo.git({"add", "a.txt"});
    repo.write("z.txt", "unstaged\n");
  });
  std::vector<std::string> order;
  for (const auto& change : changes) order.push_back(change.repo_path);
  EXPECT_EQ(order, (std::vector<std::string>{"z.txt", "a.txt", "0-untracked.txt"}));
}

TEST_F(ChangeTrackerTest, DirtyFileThatGitNoLongerListsIsAChange) {
  repo.write("a.txt", "user work\n");
  repo.write("scratch.txt", "user notes\n");
  auto changes = run_turn(*tracker, [&] {
    repo.git({"checkout", "--", "a.txt"});
    std::filesystem::remove(repo.at("scratch.txt"));
  });
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].repo_path, "a.txt");
  EXPECT_EQ(changes[0].kind, ChangeKind::modified);
  EXPECT_EQ(changes[0].old_text, "user work\n");
  EXPECT_EQ(changes[0].new_text, "alpha\n");
  EXPECT_EQ(changes[1].repo_path, "scratch.txt");
  EXPECT_EQ(changes[1].kind, ChangeKind::deleted);
  EXPECT_EQ(changes[1].old_text, "user notes\n");
  EXPECT_EQ(changes[1].new_text, std::nullopt);
}

TEST_F(ChangeTrackerTest, StagedRenameGivesBothNames) {
  auto changes = run_turn(*tracker, [&] { repo.git({"mv", "a.txt", "renamed.txt"}); });
  ASSERT_EQ(changes.size(), 2u);
  const auto* from = find(changes, "a.txt");
  const auto* to = find(changes, "renamed.txt");
  ASSERT_TRUE(from && to);
  EXPECT_EQ(from->old_text, "alpha\n");
  EXPECT_EQ(from->new_text, std::nullopt);
  EXPECT_EQ(to->kind, ChangeKind::added);
  EXPECT_EQ(to->new_text, "alpha\n");
}

TEST_F(ChangeTrackerTest, SamePathInBothDiffsAndStatusIsOneChange) {
  auto changes = run_turn(*tracker, [&] {
    repo.write("a.txt", "staged\n");
    repo.git({"add", "a.txt"});
    repo.write("a.txt", "staged and edited\n");
  });
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].old_text, "alpha\n");
  EXPECT_EQ(changes[0].new_text, "staged and edited\n");
}

TEST_F(ChangeTrackerTest, BinaryAndSizeLimits) {
  std::string nul_late(kBinaryProbeBytes + 1, 'x');
  nul_late.back() = '\0';
  auto changes = run_turn(*tracker, [&] {
    repo.write("nul.bin", "ab\0cd"s);
    repo.write("late-nul.txt", nul_late);  // the NUL is past the probed bytes
    repo.write("limit.txt", std::string(kMaxTextBytes, 'y'));
    repo.write("over.txt", std::string(kMaxTextBytes + 1, 'z'));
  });
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_TRUE(find(changes, "nul.bin")->binary);
  EXPECT_FALSE(find(changes, "late-nul.txt")->binary);
  EXPECT_FALSE(find(changes, "limit.txt")->binary);
  EXPECT_EQ(find(changes, "limit.txt")->new_text->size(), kMaxTextBytes);
  EXPECT_TRUE(find(changes, "over.txt")->binary);
  EXPECT_EQ(find(changes, "over.txt")->new_text, std::nullopt);
  // Binary changes stay in the list but give no event.
  EXPECT_EQ(diff_events("s", changes).size(), 2u);
}

TEST_F(ChangeTrackerTest, UntouchedDirtyLargeOrBinaryFileIsNoChange) {
  repo.write("big.txt", std::string(kMaxTextBytes + 10, 'q'));
  repo.write("blob.bin", "\0\1\2"s);
  auto changes = run_turn(*tracker, [] {});
  EXPECT_TRUE(changes.empty());
  // Dirty and binary before, and changed by the turn: reported, not shown.
  changes = run_turn(*tracker, [&] { repo.write("blob.bin", "\0\1\3"s); });
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].binary);
}

TEST_F(ChangeTrackerTest, UntrackedFolderListsEachFile) {
  repo.write("old-untracked/keep.txt", "kept\n");
  auto changes = run_turn(*tracker, [&] {
    repo.write("newdir/one.txt", "1\n");
    repo.write("newdir/deep/two.txt", "2\n");
    repo.write("old-untracked/added.txt", "added\n");
  });
  std::vector<std::string> paths;
  for (const auto& change : changes) {
    paths.push_back(change.repo_path);
    EXPECT_EQ(change.kind, ChangeKind::added);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"newdir/deep/two.txt", "newdir/one.txt", "old-untracked/added.txt"}));
}

TEST_F(ChangeTrackerTest, NestedRepositoryIsOneFolderEntryThatRejectKeeps) {
  auto changes = run_turn(*tracker, [&] {
    repo.write("nested/inner.txt", "inner\n");
    repo.git({"-C", "nested", "init", "-q"});
  });
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].repo_path, "nested/");
  EXPECT_EQ(changes[0].kind, ChangeKind::added);
  auto event = diff_event("s", changes[0]);
  EXPECT_EQ(event["old"], "");
  EXPECT_EQ(event["new"], "");
  revert(*tracker, changes);
  EXPECT_EQ(repo.read("nested/inner.txt"), "inner\n");
}

// Names that a command line or git's output could mangle, each as a committed
// file the turn edits and as a new file the turn adds. A reject puts the first
// back and removes the second, except a new name holding a line feed: git is
// asked about it alone, where a failure cannot be told from absence, so its
// earlier state counts as unknown and the file is kept.
TEST_F(ChangeTrackerTest, NamesWithSpaceAccentQuoteAndLineFeed) {
  struct Case {
    std::string name;
    RevertAction new_file_revert;
  };
  const Case cases[] = {
      {"dir with space/two words.txt", RevertAction::remove},
      {"caf\xc3\xa9 \xc3\xa9t\xc3\xa9.txt", RevertAction::remove},
      {"with \"quote\".txt", RevertAction::remove},
      {"line\nfeed.txt", RevertAction::keep},
      {"dir\nwith line feed/x.txt", RevertAction::keep},
  };
  for (const auto& c : cases) repo.write(c.name, "old " + c.name);
  repo.commit_all();
  auto changes = run_turn(*tracker, [&] {
    for (const auto& c : cases) {
      repo.write(c.name, "new " + c.name);
      repo.write("new " + c.name, "born " + c.name);
    }
  });
  EXPECT_EQ(changes.size(), 2 * std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* edited = find(changes, c.name);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->path, (repo.root() / c.name).native());
    EXPECT_EQ(edited->kind, ChangeKind::modified);
    EXPECT_EQ(edited->old_text, "old " + c.name);
    EXPECT_EQ(edited->new_text, "new " + c.name);
    EXPECT_EQ(edited->revert, RevertAction::from_head);
    const auto* added = find(changes, "new " + c.name);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->kind, ChangeKind::added);
    EXPECT_EQ(added->old_text, std::nullopt);
    EXPECT_EQ(added->new_text, "born " + c.name);
    EXPECT_EQ(added->revert, c.new_file_revert);
  }

  revert(*tracker, changes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repo.read(c.name), "old " + c.name);
    EXPECT_EQ(std::filesystem::exists(repo.at("new " + c.name)), c.new_file_revert == RevertAction::keep);
  }
}

TEST_F(ChangeTrackerTest, Latin1TextIsShownWithReplacement) {
  repo.write("latin1.txt", "caf\xe9\n");
  repo.commit_all();
  auto changes = run_turn(*tracker, [&] { repo.write("latin1.txt", "caf\xe9s\n"); });
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].old_text, "caf\xef\xbf\xbd\n");
  EXPECT_EQ(changes[0].new_text, "caf\xef\xbf\xbds\n");
  EXPECT_NO_THROW(diff_event("s", changes[0]).dump());
}

TEST_F(ChangeTrackerTest, SessionInSubfolderUsesTopOfWorkTree) {
  auto sub = create_tracker(repo.root() / "sub");
  ASSERT_TRUE(sub->git_enabled());
  EXPECT_EQ(sub->top(), repo.root());
  auto changes = run_turn(*sub, [&] {
    repo.write("sub/c.txt", "gamma 2\n");
    repo.write("a.txt", "alpha 2\n");
  });
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(find(changes, "sub/c.txt")->path, (repo.root() / "sub/c.txt").native());
  EXPECT_EQ(find(changes, "sub/c.txt")->old_text, "gamma\n");
  EXPECT_EQ(find(changes, "a.txt")->path, (repo.root() / "a.txt").native());
}

TEST_F(ChangeTrackerTest, UserConfigurationDoesNotChangeParsing) {
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"color.ui", "always"},
           {"color.diff", "always"},
           {"color.status", "always"},
           {"core.quotePath", "true"},
           {"diff.noprefix", "true"},
           {"diff.renames", "copies"},
           {"status.renames", "true"},
           {"status.showUntrackedFiles", "no"},
           {"status.relativePaths", "true"},
       }) {
    repo.git({"config", key, value});
  }
  repo.write("caf\xc3\xa9.txt", "x\n");
  repo.commit_all();
  auto changes = run_turn(*tracker, [&] {
    repo.write("caf\xc3\xa9.txt", "y\n");
    repo.write("untracked.txt", "u\n");
    repo.git({"mv", "b.txt", "b2.txt"});
  });
  std::vector<std::string> paths;
  for (const auto& change : changes) paths.push_back(change.repo_path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"b.txt", "b2.txt", "caf\xc3\xa9.txt", "untracked.txt"}));
}

TEST(ChangeTrackerOutsideGit, RunsGitOnlyForTheProbe) {
  TempRepo folder(/*init=*/false);
  int runs = 0;
  GitRunner counting = [&runs, real = system_git()](std::vector<std::string> args, std::string input) {
    ++runs;
    return real(std::move(args), std::move(input));
  };
  auto tracker = create_tracker(folder.root(), counting);
  EXPECT_FALSE(tracker->git_enabled());
  EXPECT_EQ(runs, 1);
  folder.write("file.txt", "x");
  auto changes = run_turn(*tracker, [&] { folder.write("file.txt", "y"); });
  EXPECT_TRUE(changes.empty());
  revert(*tracker, changes);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(folder.read("file.txt"), "y");
}

TEST(ChangeTrackerOutsideGit, GitMissingFromPathDisablesTracking) {
  TempRepo repo;
  repo.write("a.txt", "a");
  repo.commit_all();
  TempRepo empty_bin(/*init=*/false);
  test::ScopedEnv path("PATH", empty_bin.root().native());
  auto tracker = create_tracker(repo.root());
  EXPECT_FALSE(tracker->git_enabled());
  auto changes = run_turn(*tracker, [&] { repo.write("a.txt", "b"); });
  EXPECT_TRUE(changes.empty());
}

TEST(ChangeTrackerOutsideGit, EmptyRepositoryWithoutCommits) {
  TempRepo repo;
  auto tracker = create_tracker(repo.root());
  ASSERT_TRUE(tracker->git_enabled());
  auto changes = run_turn(*tracker, [&] { repo.write("first.txt", "1\n"); });
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, ChangeKind::added);
  EXPECT_EQ(changes[0].new_text, "1\n");
}

}  // namespace
}  // namespace qv::tracking
