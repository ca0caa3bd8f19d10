#include "cli/dead_writer_temporaries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "support/dead_pid.h"
#include "temp_dir.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using test_support::dead_pid;
using testing::read_all;
using testing::TempDir;

TEST(DeadWriterTemporaries, OnlyPlainFilesOfWritersThatEndedGo) {
  TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getppid());
  const fs::path target = dir.path() / "pairings.json";
  struct Row {
    fs::path name;
    bool removed;
  };
  const std::vector<Row> rows = {
      {dir.path() / ("pairings.json." + dead + ".0.tmp"), true},
      {dir.path() / ("preferences.json." + dead + ".17.tmp"), true},
      // This process has not written here: a temporary with its pid is
      // another's, which had the pid before it.
      {core::writer_temporary_path(target, 0), true},
      {dir.path() / ("pairings.json." + live + ".0.tmp"), false},
      {dir.path() / "pairings.json.tmp", false},
      {dir.path() / ("pairings.json." + dead + ".tmp"), false},
      {dir.path() / ("." + dead + ".0.tmp"), false},
      {dir.path() / ("pairings.json." + dead + ".0.tmp.old"), false},
      {dir.path() / "nested" / ("pairings.json." + dead + ".0.tmp"), false},
  };
  for (const Row& row : rows) TempDir::write_file(row.name, "x");
  const fs::path link = dir.path() / ("daemon_identity.json." + dead + ".0.tmp");
  fs::create_symlink(dir.path() / "nested" / ("pairings.json." + dead + ".0.tmp"), link);
  const fs::path folder = dir.path() / ("sessions." + dead + ".0.tmp");
  fs::create_directory(folder);

  EXPECT_EQ(remove_dead_writer_temporaries(dir.path()), 3u);
  for (const Row& row : rows) EXPECT_EQ(fs::exists(row.name), !row.removed) << row.name;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(folder));

  EXPECT_EQ(remove_dead_writer_temporaries(dir.path()), 0u);
  EXPECT_EQ(remove_dead_writer_temporaries(dir.path() / "missing"), 0u);
}

}  // namespace
}  // namespace qv::cli
