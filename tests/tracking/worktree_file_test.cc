#include "tracking/worktree_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_repo.h"

using namespace std::string_literals;

namespace qv::tracking {
namespace {

using Kind = FileState::Kind;

TEST(WorktreeFile, ReadKinds) {
  test::TempRepo dir(/*init=*/false);
  dir.write("text.txt", "hello");
  dir.write("big.txt", std::string(100, 'b'));
  std::filesystem::create_directory(dir.at("folder"));
  std::filesystem::create_symlink(dir.at("text.txt"), dir.at("link"));
  ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0600), 0);

  auto text = read_worktree_file(dir.at("text.txt"));
  EXPECT_EQ(text.kind, Kind::content);
  EXPECT_EQ(text.bytes, "hello");
  EXPECT_EQ(read_worktree_file(dir.at("big.txt"), 100).kind, Kind::content);
  EXPECT_EQ(read_worktree_file(dir.at("big.txt"), 99).kind, Kind::too_large);
  EXPECT_EQ(read_worktree_file(dir.at("absent")).kind, Kind::missing);
  EXPECT_EQ(read_worktree_file(dir.at("text.txt/below")).kind, Kind::missing);
  EXPECT_EQ(read_worktree_file(dir.at("folder")).kind, Kind::unreadable);
  EXPECT_EQ(read_worktree_file(dir.at("link")).kind, Kind::unreadable);
  EXPECT_EQ(read_worktree_file(dir.at("fifo")).kind, Kind::unreadable);
}

TEST(WorktreeFile, SameAs) {
  test::TempRepo dir(/*init=*/false);
  dir.write("f.txt", "one");
  auto kept = read_worktree_file(dir.at("f.txt"));
  auto identity_only = read_worktree_file(dir.at("f.txt"), 0);
  ASSERT_EQ(identity_only.kind, Kind::too_large);
  EXPECT_TRUE(kept.same_as(read_worktree_file(dir.at("f.txt"))));
  EXPECT_TRUE(identity_only.same_as(kept));
  EXPECT_TRUE(kept.same_as(identity_only));

  dir.write("f.txt", "two");
  auto rewritten = read_worktree_file(dir.at("f.txt"));
  EXPECT_FALSE(kept.same_as(rewritten));
  EXPECT_FALSE(identity_only.same_as(rewritten));

  FileState missing, unreadable;
  unreadable.kind = Kind::unreadable;
  EXPECT_TRUE(missing.same_as(unreadable));
  EXPECT_FALSE(missing.same_as(kept));
  EXPECT_FALSE(kept.same_as(missing));
}

TEST(WorktreeFile, LooksBinary) {
  EXPECT_FALSE(looks_binary("plain text"));
  EXPECT_TRUE(looks_binary("a\0b"s));
  std::string late(kBinaryProbeBytes, 'x');
  late += '\0';
  EXPECT_FALSE(looks_binary(late));
  late[kBinaryProbeBytes - 1] = '\0';
  EXPECT_TRUE(looks_binary(late));
}

TEST(WorktreeFile, WriteNeverFollowsSymlinksAndRemoveNeverTakesFolders) {
  test::TempRepo dir(/*init=*/false);
  dir.write("target.txt", "target");
  std::filesystem::create_symlink(dir.at("target.txt"), dir.at("link"));
  EXPECT_TRUE(write_worktree_file(dir.at("link"), "restored", std::filesystem::perms(0640)));
  EXPECT_EQ(dir.read("target.txt"), "target");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.at("link")));
  EXPECT_EQ(dir.read("link"), "restored");
  struct stat st {};
  ASSERT_EQ(::stat(dir.at("link").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_TRUE(write_worktree_file(dir.at("gone/deeper/file.txt"), "x", std::nullopt));
  EXPECT_EQ(dir.read("gone/deeper/file.txt"), "x");

  std::filesystem::create_directory(dir.at("empty"));
  EXPECT_FALSE(remove_worktree_file(dir.at("empty")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.at("empty")));
  EXPECT_FALSE(write_worktree_file(dir.at("empty"), "x", std::nullopt));
  EXPECT_TRUE(remove_worktree_file(dir.at("gone/deeper/file.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.at("gone/deeper/file.txt")));
}

TEST(WorktreeFile, CreationTimeIsAfterAnEarlierClockReading) {
  test::TempRepo dir(/*init=*/false);
  auto before = coarse_now_ns();
  dir.write("new.txt", "n");
  auto born = creation_time_ns(dir.at("new.txt"));
  ASSERT_TRUE(born);
  EXPECT_GE(*born, before);
  EXPECT_FALSE(creation_time_ns(dir.at("absent")));
}

}  // namespace
}  // namespace qv::tracking
