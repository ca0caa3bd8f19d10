#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace qv::core {
namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-core-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  fs::path target = dir_ / "daemon_identity.json";
  ASSERT_TRUE(atomic_write(target, "first"));
  ASSERT_TRUE(atomic_write(target, "second"));
  EXPECT_EQ(read_file(target).value(), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "daemon_identity.json.tmp"));
}

TEST_F(FilesTest, AtomicWriteUsesGivenTemporaryAndTightensItsMode) {
  fs::path target = dir_ / "catalog-cache.json";
  fs::path tmp = dir_ / "catalog-cache.json.1765634400000.tmp";
  { std::ofstream(tmp) << "stale leftover"; }
  ::chmod(tmp.c_str(), 0666);
  ASSERT_TRUE(atomic_write(target, "{}", tmp));
  EXPECT_EQ(read_file(target).value(), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(FilesTest, AtomicWriteRefusesSymlinkedTemporary) {
  fs::path target = dir_ / "pairings.json";
  fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, dir_ / "pairings.json.tmp");
  auto r = atomic_write(target, "secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, dir_ / "pairings.json.tmp");
  EXPECT_EQ(read_file(victim).value(), "keep");
}

TEST_F(FilesTest, AtomicWriteErrorsNameThePath) {
  fs::path target = dir_ / "missing" / "x.json";
  auto r = atomic_write(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, dir_ / "missing" / "x.json.tmp");
  EXPECT_TRUE(r.error().message().starts_with((dir_ / "missing" / "x.json.tmp").string() + ": "));

  // The rename onto a directory fails and names the target.
  fs::create_directory(dir_ / "occupied");
  fs::create_directory(dir_ / "occupied" / "child");
  auto r2 = atomic_write(dir_ / "occupied", "x");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().path, dir_ / "occupied");
}

TEST_F(FilesTest, ReadFileTellsNotFoundFromOtherFailures) {
  auto missing = read_file(dir_ / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());

  auto missing_parent = read_file(dir_ / "nope" / "x.json");
  ASSERT_FALSE(missing_parent);
  EXPECT_TRUE(missing_parent.error().is_not_found());

  auto directory = read_file(dir_);
  ASSERT_FALSE(directory);
  EXPECT_FALSE(directory.error().is_not_found());

  std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(write_file(dir_ / "bin", binary));
  EXPECT_EQ(read_file(dir_ / "bin").value(), binary);
  EXPECT_EQ(mode_of(dir_ / "bin"), 0600u);
}

TEST_F(FilesTest, CreatePrivateDirMakesParentsAndFixesMode) {
  fs::path data = dir_ / "home" / "user" / ".quillvane";
  ASSERT_TRUE(create_private_dir(data));
  EXPECT_EQ(mode_of(data), 0700u);

  ::chmod(data.c_str(), 0755);
  ASSERT_TRUE(create_private_dir(data));
  EXPECT_EQ(mode_of(data), 0700u);
}

TEST_F(FilesTest, CreatePrivateDirReportsFileInTheWay) {
  fs::path data = dir_ / ".quillvane";
  { std::ofstream(data) << "not a directory"; }
  auto r = create_private_dir(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, data);

  auto nested = create_private_dir(data / "sessions");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().path, data);
}

}  // namespace
}  // namespace qv::core
