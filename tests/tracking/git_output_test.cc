#include "tracking/git_output.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace qv::tracking {
namespace {

struct StatusCase {
  std::string record;
  std::string path;
  GitStatusKind kind;
};

TEST(ParseGitStatus, KindsAndPaths) {
  const std::vector<StatusCase> cases = {
      {"?? new.txt", "new.txt", GitStatusKind::untracked},
      {" M src/a.rs", "src/a.rs", GitStatusKind::modified},
      {"M  staged.txt", "staged.txt", GitStatusKind::modified},
      {"MM both.txt", "both.txt", GitStatusKind::modified},
      {"UU conflict.txt", "conflict.txt", GitStatusKind::modified},
      {" A intent.txt", "intent.txt", GitStatusKind::modified},
      {" T type.txt", "type.txt", GitStatusKind::modified},
      {"D  gone.txt", "gone.txt", GitStatusKind::deleted},
      {" D gone2.txt", "gone2.txt", GitStatusKind::deleted},
      {"AD x", "x", GitStatusKind::deleted},
      {"A  added.txt", "added.txt", GitStatusKind::added},
      {"?? dir/", "dir/", GitStatusKind::untracked},
      {" M  spaced name ", " spaced name ", GitStatusKind::modified},
      {" M a -> b", "a -> b", GitStatusKind::modified},
      {" M caf\xc3\xa9.txt", "caf\xc3\xa9.txt", GitStatusKind::modified},
      {" M \"quoted\".txt", "\"quoted\".txt", GitStatusKind::modified},
  };
  for (const auto& c : cases) {
    auto entries = parse_git_status_porcelain(c.record + '\0');
    ASSERT_EQ(entries.size(), 1u) << c.record;
    EXPECT_EQ(entries[0].path, c.path) << c.record;
    EXPECT_EQ(entries[0].kind, c.kind) << c.record;
    EXPECT_EQ(entries[0].index_status, c.record[0]) << c.record;
    EXPECT_EQ(entries[0].worktree_status, c.record[1]) << c.record;
  }
}

TEST(ParseGitStatus, RenameSkipsSourceAndShortRecords) {
  auto output = "R  new.txt\0old.txt\0 M\0?? x\0RM b\0a\0 M last"s;
  auto entries = parse_git_status_porcelain(output);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].path, "new.txt");
  EXPECT_EQ(entries[0].kind, GitStatusKind::added);
  EXPECT_EQ(entries[1].path, "x");
  EXPECT_EQ(entries[2].path, "b");
  EXPECT_EQ(entries[2].kind, GitStatusKind::added);
  EXPECT_EQ(entries[3].path, "last");
  EXPECT_TRUE(parse_git_status_porcelain("").empty());
}

TEST(ParseIndexEntries, StageZeroAndConflicts) {
  auto output =
      "100644 aaaa 0\ta.txt\0"
      "100755 bbbb 0\tdir/run.sh\0"
      "100644 c1 1\tc.txt\0100644 c2 2\tc.txt\0100644 c3 3\tc.txt\0"s;
  auto entries = parse_index_entries(output);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["a.txt"], "100644 aaaa");
  EXPECT_EQ(entries["dir/run.sh"], "100755 bbbb");
  EXPECT_EQ(entries["c.txt"], std::nullopt);
}

TEST(ParseCatFileBatch, BlobsMissingAndOtherTypes) {
  auto output =
      "1111 blob 5\nhello\n"
      "HEAD:gone.txt missing\n"
      "2222 tree 3\nabc\n"
      "3333 blob 0\n\n"s;
  auto objects = parse_cat_file_batch(output, 4);
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 4u);
  EXPECT_EQ((*objects)[0], "hello");
  EXPECT_EQ((*objects)[1], std::nullopt);
  EXPECT_EQ((*objects)[2], std::nullopt);
  EXPECT_EQ((*objects)[3], "");
  // Content holding line feeds and NULs is taken by its size.
  auto binary = parse_cat_file_batch("1 blob 3\n\n\0\n\n"s, 1);
  ASSERT_TRUE(binary);
  EXPECT_EQ((*binary)[0], "\n\0\n"s);
}

TEST(ParseCatFileBatch, MalformedOutputGivesNothing) {
  EXPECT_FALSE(parse_cat_file_batch("1111 blob 10\nshort\n", 1));
  EXPECT_FALSE(parse_cat_file_batch("garbage\n", 1));
  EXPECT_FALSE(parse_cat_file_batch("", 1));
  EXPECT_TRUE(parse_cat_file_batch("", 0));
}

TEST(RepoPaths, JoinAndSafety) {
  EXPECT_EQ(join_repo_path("/proj", "src/a.rs"), std::filesystem::path("/proj/src/a.rs"));
  EXPECT_EQ(join_repo_path("/proj/", "src/a.rs"), std::filesystem::path("/proj/src/a.rs"));
  for (std::string ok : {"a", "a/b", "dir/", "caf\xc3\xa9 x.txt", ".hidden", "a..b"}) {
    EXPECT_TRUE(is_safe_repo_path(ok)) << ok;
  }
  for (std::string bad : {""s, "/etc/passwd"s, "../x"s, "a/../../x"s, "a//b"s, "./a"s, "a/./b"s, "a\0b"s}) {
    EXPECT_FALSE(is_safe_repo_path(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::tracking
