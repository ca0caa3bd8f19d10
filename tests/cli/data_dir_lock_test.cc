#include "cli/data_dir_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/files.h"
#include "core/log_capture.h"
#include "support/dead_pid.h"
#include "temp_dir.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using test_support::dead_pid;
using testing::read_all;
using testing::TempDir;

// What a second daemon on `dir`, in a process of its own, is told: the exit
// code 0 when it got the lock, 1 when it was refused as held by `holder`, 3
// when writers of the store still held it after `writers_wait`.
int second_daemon(const fs::path& dir, pid_t holder, std::chrono::milliseconds writers_wait = kWritersWait) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto locked = lock_data_dir(dir, writers_wait);
    if (locked) ::_exit(0);
    if (locked.error().kind == DataDirLockError::Kind::Writing) ::_exit(3);
    const bool held_by_holder =
        locked.error().kind == DataDirLockError::Kind::Held && locked.error().pid == holder;
    ::_exit(held_by_holder ? 1 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The daemon itself may read its lock file through other descriptors (a
// change tracker reading every file of a project that holds the data
// directory): closing them must not let a second daemon in.
TEST(DataDirLock, ReadingTheLockFileFromInsideTheDaemonKeepsTheLock) {
  TempDir home;
  const fs::path dir = home.path() / ".quillvane";
  auto lock = lock_data_dir(dir);
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_TRUE(lock->held());
  EXPECT_EQ(read_all(dir / kDaemonLockFileName), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(second_daemon(dir, ::getpid()), 1);

  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(core::read_file(dir / kDaemonLockFileName));
    std::ifstream(dir / kDaemonLockFileName).get();
  }
  EXPECT_EQ(second_daemon(dir, ::getpid()), 1);
  // Within the process as well: one lock per data directory.
  auto again = lock_data_dir(dir);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "another QuillVane daemon is already running with this data directory (pid " +
                std::to_string(::getpid()) + ")");

  *lock = DataDirLock{};
  EXPECT_EQ(second_daemon(dir, ::getpid()), 0);
}

// A lock file planted as a second name of another file (someone else's) is
// refused: writing the pid would have replaced that file's content.
TEST(DataDirLock, ALockFileWithAnotherNameIsRefusedAndLeftAlone) {
  TempDir home;
  const fs::path dir = home.path() / ".quillvane";
  fs::create_directories(dir);
  const fs::path victim = home.path() / "victim";
  TempDir::write_file(victim, "someone else's content");
  fs::create_hard_link(victim, dir / kDaemonLockFileName);
  auto lock = lock_data_dir(dir);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, DataDirLockError::Kind::Io);
  EXPECT_EQ(lock.error().message(), "could not lock the data directory at " + (dir / kDaemonLockFileName).string() +
                                        ": the file has other names (hard links); remove it");
  EXPECT_EQ(read_all(victim), "someone else's content");

  // A link of that name is not followed either.
  fs::remove(dir / kDaemonLockFileName);
  fs::create_symlink(victim, dir / kDaemonLockFileName);
  EXPECT_FALSE(lock_data_dir(dir));
  EXPECT_EQ(read_all(victim), "someone else's content");
}

// A writer of the store beside the daemon (mint-pairing) is kept out while a
// daemon holds the directory, and keeps a daemon from starting while it writes.
TEST(DataDirLock, AWriterAndADaemonExcludeEachOther) {
  TempDir home;
  const fs::path dir = home.path() / ".quillvane";
  {
    auto daemon = lock_data_dir(dir);
    ASSERT_TRUE(daemon);
    auto writer = lock_data_dir_for_writer(dir);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().kind, DataDirLockError::Kind::Held);
    EXPECT_EQ(writer.error().pid, ::getpid());
  }
  auto writer = lock_data_dir_for_writer(dir);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->held());
  EXPECT_EQ(second_daemon(dir, ::getpid(), std::chrono::milliseconds(50)), 3);
  *writer = DataDirLock{};
  EXPECT_EQ(second_daemon(dir, ::getpid()), 0);
}

// A daemon that starts while a writer holds the directory says so and waits
// for it, and takes the directory once the writer is done.
TEST(DataDirLock, ADaemonWaitsForAWriterThenTakesTheDirectory) {
  TempDir home;
  const fs::path dir = home.path() / ".quillvane";
  auto writer = lock_data_dir_for_writer(dir);
  ASSERT_TRUE(writer);
  core::log::LogCapture log("info");
  std::atomic<bool> released{false};
  std::thread finish([&] {
    // Released only once the daemon is known to be waiting.
    for (int i = 0; i < 3000 && !log.contains("waiting for it"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
    *writer = DataDirLock{};
  });
  auto daemon = lock_data_dir(dir, std::chrono::seconds(60));
  finish.join();
  ASSERT_TRUE(daemon) << daemon.error().message();
  EXPECT_TRUE(released);
  EXPECT_TRUE(log.contains("INFO quillvane: a mint-pairing is writing to the data directory; waiting for it path=" +
                           (dir / kDaemonLockFileName).string() + " wait_ms=60000"))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(read_all(dir / kDaemonLockFileName), std::to_string(::getpid()) + "\n");
}

// A writer that outlasts the daemon's wait is what the refusal names; a
// wait of nothing refuses at once. The lock file is left as it was.
TEST(DataDirLock, AWriterThatOutlastsTheWaitIsNamed) {
  TempDir home;
  const fs::path dir = home.path() / ".quillvane";
  const std::string stale = std::to_string(dead_pid()) + "\n";
  TempDir::write_file(dir / kDaemonLockFileName, stale);
  auto writer = lock_data_dir_for_writer(dir);
  ASSERT_TRUE(writer);
  for (const std::chrono::milliseconds wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(200)}) {
    auto daemon = lock_data_dir(dir, wait);
    ASSERT_FALSE(daemon);
    EXPECT_EQ(daemon.error().kind, DataDirLockError::Kind::Writing);
    EXPECT_EQ(daemon.error().message(),
              "a `quillvane mint-pairing` is still writing to this data directory; start the daemon again when it "
              "has finished");
    EXPECT_EQ(read_all(dir / kDaemonLockFileName), stale);
  }
}

// The pid in the lock file is named only while that process lives: the file
// may hold the pid of a daemon that stopped before the holder wrote its own.
TEST(DataDirLock, ARefusalNamesOnlyALivePid) {
  TempDir home;
  const fs::path dir = home.path() / ".quillvane";
  auto lock = lock_data_dir(dir);
  ASSERT_TRUE(lock);
  TempDir::write_file(dir / kDaemonLockFileName, std::to_string(dead_pid()) + "\n");
  auto refused = lock_data_dir(dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DataDirLockError::Kind::Held);
  EXPECT_EQ(refused.error().pid, 0);
  EXPECT_EQ(refused.error().message(), "another QuillVane daemon is already running with this data directory");
}

}  // namespace
}  // namespace qv::cli
