// The bounds on what an archive unpacks to, checked before anything is
// written, and what unpacking leaves of owners and mode bits.
#include "download/archive_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files.h"
#include "download/archive_maker.h"
#include "download/unpack.h"
#include "support/temp_dir.h"

namespace qv::download {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::ArchiveKind;
using testing::make_archive;
using testing::make_many_files;

// The size the archive's first entry states, as a reader sees it.
std::int64_t stated_size(const fs::path& archive) {
  struct archive* reader = archive_read_new();
  archive_read_support_format_all(reader);
  archive_read_support_filter_all(reader);
  std::int64_t size = -1;
  struct archive_entry* entry = nullptr;
  if (archive_read_open_filename(reader, archive.c_str(), 65536) == ARCHIVE_OK &&
      archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    size = archive_entry_size(entry);
  }
  archive_read_free(reader);
  return size;
}

class ArchiveBounds : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_.path() / name;
    EXPECT_TRUE(core::write_file(path, bytes));
    return path;
  }
  test_support::TempDir dir_;
};

TEST_F(ArchiveBounds, EachBoundAtItsEdge) {
  // Three entries of 100 bytes each: 3 entries, 300 bytes.
  const std::vector<ArchiveEntry> three = {
      {.name = "a", .data = std::string(100, 'a')},
      {.name = "d", .folder = true},
      {.name = "d/b", .data = std::string(200, 'b')},
  };
  struct Row {
    const char* name;
    ArchiveKind kind;
    UnpackBounds bounds;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"at both bounds", ArchiveKind::tar, {.max_bytes = 300, .max_entries = 3}, ""},
      {"one entry too many", ArchiveKind::tar, {.max_bytes = 300, .max_entries = 2}, "archive has more than 2 entries"},
      {"one byte too many", ArchiveKind::tar, {.max_bytes = 299, .max_entries = 3},
       "archive unpacks to more than 299 bytes"},
      {"zip at both bounds", ArchiveKind::zip, {.max_bytes = 300, .max_entries = 3}, ""},
      {"zip one byte too many", ArchiveKind::zip, {.max_bytes = 299, .max_entries = 3},
       "archive unpacks to more than 299 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path archive = write(row.name, make_archive(row.kind, three));
    auto checked = check_archive_entries(archive, row.bounds);
    EXPECT_EQ(checked ? "" : checked.error(), row.error);
  }
}

TEST_F(ArchiveBounds, BombsAreRefusedWithoutBeingUnpacked) {
  // 64 MiB of zeros in a few dozen kilobytes.
  const fs::path bomb = write("bomb.tar.gz", make_archive(ArchiveKind::tar_gz, {{.name = "zeros", .zeros = 64 << 20}}));
  EXPECT_LT(fs::file_size(bomb), 1u << 20);
  EXPECT_EQ(check_archive_entries(bomb, {.max_bytes = 1 << 20}).error(), "archive unpacks to more than 1 MiB");

  // Many small entries, each within the bound, add up past it.
  std::uint64_t made = 0;
  const fs::path sum = write("sum.tar.gz", make_archive(ArchiveKind::tar_gz, [&](ArchiveEntry& entry) {
                                if (made == 20) return false;
                                entry = {.name = std::string("z").append(std::to_string(made++)), .zeros = 100 << 10};
                                return true;
                              }));
  EXPECT_EQ(check_archive_entries(sum, {.max_bytes = 1 << 20}).error(), "archive unpacks to more than 1 MiB");

  // A zip whose entry states a smaller size than its data inflates to is
  // counted by its data.
  std::string zip = make_archive(ArchiveKind::zip, {{.name = "big", .data = std::string(100000, 'x')}});
  for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = std::string::npos) {
    zip[at + 22] = 10, zip[at + 23] = zip[at + 24] = zip[at + 25] = 0;  // the local header's size
  }
  const std::size_t central = zip.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  zip[central + 24] = 10, zip[central + 25] = zip[central + 26] = zip[central + 27] = 0;
  const fs::path understated = write("understated.zip", zip);
  EXPECT_EQ(stated_size(understated), 10);
  EXPECT_EQ(check_archive_entries(understated, {.max_bytes = 1000}).error(), "archive unpacks to more than 1000 bytes");
}

TEST_F(ArchiveBounds, TheDefaultsAreFourGibibytesAndOneHundredThousandEntries) {
  const UnpackBounds defaults;
  EXPECT_EQ(defaults.max_bytes, std::uint64_t{4} << 30);
  EXPECT_EQ(defaults.max_entries, 100000u);
  // One entry past the default count (an install refusing 200,000 is tested with the registry).
  const fs::path many = write("many.tar.gz", make_many_files(100001));
  EXPECT_EQ(check_archive_entries(many, defaults).error(), "archive has more than 100000 entries");
}

TEST_F(ArchiveBounds, UnpackingKeepsNoOwnerAndNoSpecialBit) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root could restore owners and set-id bits";
  const fs::path archive = write("modes.tar", make_archive(ArchiveKind::tar, {
                                                   {.name = "setuid", .data = "u", .mode = 04755, .uid = 1234},
                                                   {.name = "setgid", .data = "g", .mode = 02755, .gid = 1234},
                                                   {.name = "shared", .mode = 01777, .folder = true},
                                                   {.name = "shared/plain", .data = "p", .mode = 0640},
                                               }));
  const fs::path into = dir_.path() / "into";
  fs::create_directories(into);
  auto unpacked = unpack_archive(archive, into, UnpackBounds{});
  ASSERT_TRUE(unpacked) << unpacked.error().text;
  for (const char* name : {"setuid", "setgid", "shared", "shared/plain"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((into / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_gid, 0u) << name;
  }
  EXPECT_EQ(core::read_file(into / "setuid").value(), "u");
}

TEST_F(ArchiveBounds, ClearingSpecialBitsLeavesLinksAndOtherBitsAlone) {
  fs::create_directories(dir_.path() / "t" / "d");
  ASSERT_TRUE(core::write_file(dir_.path() / "t" / "d" / "f", "f"));
  ::chmod((dir_.path() / "t" / "d" / "f").c_str(), 06751);
  ::chmod((dir_.path() / "t" / "d").c_str(), 01755);
  const fs::path outside = write("outside", "o");
  ::chmod(outside.c_str(), 04755);
  fs::create_symlink(outside, dir_.path() / "t" / "link");
  ASSERT_TRUE(clear_special_bits(dir_.path() / "t"));
  EXPECT_EQ(fs::status(dir_.path() / "t" / "d" / "f").permissions() & fs::perms::mask, fs::perms(0751));
  EXPECT_EQ(fs::status(dir_.path() / "t" / "d").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::mask, fs::perms(04755)) << "not followed";
}

}  // namespace
}  // namespace qv::download
