#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

  // Names in the folder that end in ".tmp".
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().ends_with(".tmp")) out.push_back(entry.path().filename().string());
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  fs::path target = dir_ / "daemon_identity.json";
  ASSERT_TRUE(atomic_write(target, "first"));
  ASSERT_TRUE(atomic_write(target, "second"));
  EXPECT_EQ(read_file(target).value(), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// The count in the name of the temporary a failed write reports.
unsigned long long count_in(const fs::path& temporary) {
  std::smatch m;
  const std::string name = temporary.filename().string();
  EXPECT_TRUE(std::regex_match(name, m, std::regex(R"(.*\.json\.([0-9]+)\.([0-9]+)\.tmp)"))) << name;
  EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
  return std::stoull(m[2].str());
}

TEST_F(FilesTest, AtomicWriteErrorsNameThePath) {
  fs::path target = dir_ / "missing" / "x.json";
  auto r = atomic_write(target, "x");
  ASSERT_FALSE(r);
  // The temporary beside the target: its name, this process and a count.
  EXPECT_EQ(r.error().path, writer_temporary_path(target, count_in(r.error().path)));
  EXPECT_TRUE(r.error().message().starts_with(r.error().path.string() + ": ")) << r.error().message();

  // The rename onto a directory fails and names the target; the temporary goes.
  fs::create_directory(dir_ / "occupied.json");
  fs::create_directory(dir_ / "occupied.json" / "child");
  auto r2 = atomic_write(dir_ / "occupied.json", "x");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().path, dir_ / "occupied.json");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// Whatever is planted at the name the next write will use (a link to a file
// of someone else's) is neither followed nor written into.
TEST_F(FilesTest, AtomicWriteRefusesWhatIsPlantedAtItsTemporary) {
  fs::path target = dir_ / "pairings.json";
  fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }
  auto probe = atomic_write(dir_ / "missing" / "x.json", "x");
  ASSERT_FALSE(probe);
  const fs::path next = writer_temporary_path(target, count_in(probe.error().path) + 1);
  fs::create_symlink(victim, next);
  auto r = atomic_write(target, "secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, next);
  EXPECT_EQ(read_file(victim).value(), "keep");
  EXPECT_TRUE(fs::is_symlink(next));
  EXPECT_FALSE(fs::exists(target));
}

// Writers of one file at the same moment each use a temporary of their own:
// every write lands whole, none fails because another moved its file away.
TEST_F(FilesTest, ConcurrentWritersOfOneFileNeverShareATemporary) {
  const fs::path target = dir_ / "pairings.json";
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      const std::string text(4096, static_cast<char>('a' + w));
      for (int i = 0; i < 50; ++i) {
        if (!atomic_write(target, text)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string text = read_file(target).value();
  ASSERT_EQ(text.size(), 4096u);
  EXPECT_EQ(text, std::string(4096, text[0]));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// The writer's pid is read back from exactly the names writers give their
// temporaries, so that nothing else is taken for one.
TEST(WriterTemporaryPid, ReadsTheNamesWritersGive) {
  EXPECT_EQ(writer_temporary_pid(writer_temporary_path("/data/pairings.json", 12).filename().string()), ::getpid());
  struct Row {
    const char* name;
    std::optional<pid_t> pid;
  };
  for (const Row& row : {
           Row{"pairings.json.4242.0.tmp", 4242},
           Row{"meta-s1.json.7.123456789.tmp", 7},
           Row{"a.1.2.tmp", 1},
           Row{"pairings.json.tmp", std::nullopt},
           Row{"pairings.json.4242.tmp", std::nullopt},
           Row{".4242.0.tmp", std::nullopt},
           Row{"4242.0.tmp", std::nullopt},
           Row{"pairings.json.42a.0.tmp", std::nullopt},
           Row{"pairings.json.4242.0a.tmp", std::nullopt},
           Row{"pairings.json.4242..tmp", std::nullopt},
           Row{"pairings.json..0.tmp", std::nullopt},
           Row{"pairings.json.0.0.tmp", std::nullopt},
           Row{"pairings.json.99999999999999999999.0.tmp", std::nullopt},
           Row{"pairings.json.4242.0.TMP", std::nullopt},
           Row{"pairings.json.4242.0.tmp.x", std::nullopt},
           Row{"pairings.json.+42.0.tmp", std::nullopt},
       }) {
    EXPECT_EQ(writer_temporary_pid(row.name), row.pid) << row.name;
  }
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
