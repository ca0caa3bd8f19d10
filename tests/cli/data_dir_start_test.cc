// `quillvane run --local` starting on a data directory that others use or
// used: a mint writing the store, writers killed in the middle of a write, a
// file system that keeps no locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quillvane_child.h"
#include "support/dead_pid.h"
#include "temp_dir.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using test_support::dead_pid;
using testing::read_all;
using testing::TempDir;

// Holds daemon.lock as the running program does, one byte of the file for
// each role: byte 0 exclusive for a daemon; byte 0 shared and byte 1
// exclusive for `mint-pairing` while it writes the store.
class LockHolder {
 public:
  enum class As { Mint, Daemon };

  LockHolder(const fs::path& data_dir, As as)
      : fd_(::open((data_dir / "daemon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0);
    if (as == As::Daemon) {
      EXPECT_TRUE(lock(F_WRLCK, 0));
    } else {
      EXPECT_TRUE(lock(F_RDLCK, 0));
      EXPECT_TRUE(lock(F_WRLCK, 1));
    }
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool lock(short type, off_t byte) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }

  int fd_;
};

class DataDirStart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::owner_all);
  }

  fs::path data_dir() const { return home_.path() / ".quillvane"; }

  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    more.try_emplace("HOME", home_.path().string());
    more.try_emplace("QUILLVANE_DM_LOCAL_PORT", "0");
    return more;
  }

  static void stop(Child& daemon) {
    ::kill(daemon.pid(), SIGINT);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  }

  TempDir home_;
  TempDir work_;
};

// A mint holds the directory for milliseconds; a daemon started meanwhile
// (at login, say) waits for it instead of staying down.
TEST_F(DataDirStart, ADaemonWaitsForAMintThatIsWritingThenStarts) {
  const pid_t stopped_daemon = dead_pid();
  TempDir::write_file(data_dir() / "daemon.lock", std::to_string(stopped_daemon) + "\n");
  LockHolder mint(data_dir(), LockHolder::As::Mint);
  Child daemon({"run", "--local"}, env(), work_.path());
  ASSERT_TRUE(daemon.wait_for_stderr("INFO quillvane: a mint-pairing is writing to the data directory; waiting for it"))
      << daemon.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(daemon.wait(std::chrono::seconds(0)), std::nullopt) << daemon.err();
  EXPECT_EQ(daemon.err().find("local-mode listener up"), std::string::npos) << daemon.err();
  mint.release();
  ASSERT_TRUE(daemon.wait_for_stderr("local-mode listener up")) << daemon.err();
  EXPECT_EQ(read_all(data_dir() / "daemon.lock"), std::to_string(daemon.pid()) + "\n");
  stop(daemon);
}

// The refusal says who holds the directory, and names a pid only when that
// process is alive: the lock file may still hold a daemon's that stopped.
TEST_F(DataDirStart, ARefusalNamesWhatHoldsTheDirectoryAndNoDeadPid) {
  struct Case {
    const char* name;
    LockHolder::As as;
    std::string error;
    bool waited;  // for the holder to finish
  };
  const pid_t stopped_daemon = dead_pid();
  const std::string stale = std::to_string(stopped_daemon) + "\n";
  for (const Case& c : {
           Case{"a mint that does not finish", LockHolder::As::Mint,
                "error: a `quillvane mint-pairing` is still writing to this data directory; start the daemon again "
                "when it has finished\n",
                true},
           Case{"a daemon whose pid is not in the file", LockHolder::As::Daemon,
                "error: another QuillVane daemon is already running with this data directory\n", false},
       }) {
    SCOPED_TRACE(c.name);
    TempDir::write_file(data_dir() / "daemon.lock", stale);
    LockHolder holder(data_dir(), c.as);
    Child daemon({"run", "--local"}, env(), work_.path());
    EXPECT_EQ(daemon.wait(), 1) << daemon.err();
    const std::string err = daemon.err();
    EXPECT_TRUE(err.ends_with(c.error)) << err;
    EXPECT_EQ(err.find("waiting for it") != std::string::npos, c.waited) << err;
    EXPECT_EQ(err.find(std::to_string(stopped_daemon)), std::string::npos) << err;
    EXPECT_EQ(err.find("(pid"), std::string::npos) << err;
    // Refused before it wrote anything.
    EXPECT_EQ(read_all(data_dir() / "daemon.lock"), stale);
    EXPECT_FALSE(fs::exists(data_dir() / "daemon_identity.json"));
  }
}

// Writers killed while they wrote (a mint, a daemon) left their temporaries,
// credential hashes in them: the next daemon removes those whose writer is
// gone, and keeps a live writer's and every other name.
TEST_F(DataDirStart, TemporariesOfWritersThatEndedAreRemovedAtStart) {
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getpid());
  const fs::path sessions = data_dir() / "sessions";
  const std::vector<fs::path> gone = {
      data_dir() / ("pairings.json." + dead + ".0.tmp"),
      data_dir() / ("daemon_identity.json." + dead + ".3.tmp"),
      sessions / ("meta-s1.json." + dead + ".0.tmp"),
  };
  const fs::path outside = work_.path() / "outside";
  const std::vector<fs::path> kept = {
      data_dir() / ("pairings.json." + live + ".0.tmp"),
      data_dir() / "pairings.json.tmp",
      data_dir() / ("notes." + dead + ".tmp"),
      data_dir() / ("notes." + dead + ".x.tmp"),
      data_dir() / ("notes." + dead + ".0.TMP"),
      sessions / "meta-s2.json.tmp",
      outside / ("pairings.json." + dead + ".0.tmp"),
  };
  for (const fs::path& file : gone) TempDir::write_file(file, "{\"credential_hash\":\"x\"}");
  for (const fs::path& file : kept) TempDir::write_file(file, "kept");
  // Of such a name, but not a writer's file: a link (to a file elsewhere) and a folder.
  const fs::path link = data_dir() / ("e2ee_identity.json." + dead + ".0.tmp");
  fs::create_symlink(outside / ("pairings.json." + dead + ".0.tmp"), link);
  const fs::path folder = data_dir() / ("agents." + dead + ".0.tmp");
  fs::create_directory(folder);

  Child daemon({"run", "--local"}, env({{"QUILLVANE_DM_SESSIONS_DIR", sessions.string()}}), work_.path());
  ASSERT_TRUE(daemon.wait_for_stderr("local-mode listener up")) << daemon.err();
  for (const fs::path& file : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
  for (const fs::path& file : kept) EXPECT_EQ(read_all(file), "kept") << file;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(folder));
  const std::string err = daemon.err();
  EXPECT_NE(err.find("INFO quillvane: removed temporary files left by writers that ended folder=" +
                     data_dir().string() + " count=2"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("INFO quillvane: removed temporary files left by writers that ended folder=" +
                     sessions.string() + " count=1"),
            std::string::npos)
      << err;
  stop(daemon);
}

// Where the file system keeps no locks (ENOLCK), the daemon warns that a
// second one is not kept out and starts all the same.
TEST_F(DataDirStart, WithoutFileLocksTheDaemonWarnsAndStarts) {
  // The sanitizers' runtime wants to be loaded first; the shim does without it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0";
  Child daemon({"run", "--local"}, env({{"LD_PRELOAD", QV_NO_LOCKS_SHIM}, {"ASAN_OPTIONS", asan_options}}),
               work_.path());
  ASSERT_TRUE(daemon.wait_for_stderr("local-mode listener up")) << daemon.err();
  EXPECT_NE(daemon.err().find("WARN quillvane: file locks are not supported in the data directory; a second daemon "
                              "is not kept out"),
            std::string::npos)
      << daemon.err();
  EXPECT_EQ(read_all(data_dir() / "daemon.lock"), std::to_string(daemon.pid()) + "\n");
  stop(daemon);
}

}  // namespace
}  // namespace qv::cli
