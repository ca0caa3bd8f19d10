// One writer per data directory. `run` takes an exclusive lock on
// `daemon.lock` in the data directory before it binds or writes anything,
// and holds it until the process ends (the system drops it then, however the
// process ends). A second `run` on the same directory is refused: two
// daemons would each rewrite `pairings.json` from their own copy and erase
// the other's pairings. `mint-pairing` writes the store too, so it is
// refused while a daemon holds the lock, and mints wait for one another.
// The tools that only read the directory take no lock.
//
// The locks belong to the open file description (not to the process), so
// nothing the daemon does with other descriptors of the file (a change
// tracker reading every file of a project that holds the data directory,
// say) releases them. Byte 0 is the daemon's: `run` holds it exclusively,
// a mint shares it, so that no daemon starts (and loads the store) while a
// mint writes. Byte 1 is the writers': a mint holds it exclusively and
// waits for it. A daemon that finds byte 0 shared (only mints, which hold it
// for milliseconds) waits for them rather than failing a start at login.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/fd.h"

namespace qv::cli {

inline constexpr char kDaemonLockFileName[] = "daemon.lock";

// How long a starting daemon waits for writers of the store (mint-pairing).
inline constexpr std::chrono::milliseconds kWritersWait{5000};

struct DataDirLockError {
  // Held: a daemon holds the directory. Writing: writers of the store still
  // held it when the daemon's wait for them ran out.
  enum class Kind { Held, Writing, Io };
  Kind kind;
  pid_t pid = 0;                // Held: the pid in the lock file, 0 when none
  std::filesystem::path path;   // Io
  std::string cause;            // Io

  // "another QuillVane daemon is already running with this data directory (pid N)",
  // without the pid when there is none.
  std::string message() const;
};

// Holds the lock while it lives; empty when there was nothing to lock.
class DataDirLock {
 public:
  DataDirLock() = default;
  explicit DataDirLock(core::UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }

 private:
  core::UniqueFd fd_;
};

// Locks `data_dir` (created 0700 when missing) for a daemon and writes this
// process's id into the lock file, for the message of the next one. While
// only writers of the store hold it, waits up to `writers_wait` for them,
// then refuses with Writing. Held by a daemon: refused at once, with the pid
// of the file only when that process is alive (the file may still hold the
// pid of a daemon that stopped long ago). A directory that cannot be made
// yields an empty lock: the run then fails on its own files, with their own
// errors. A lock file with more than one name (a hard link to another file)
// is refused and left as it is. Where the file system has no locks, a
// warning is logged and the lock is not taken.
std::expected<DataDirLock, DataDirLockError> lock_data_dir(const std::filesystem::path& data_dir,
                                                           std::chrono::milliseconds writers_wait = kWritersWait);

// The lock of one writer of the store beside the daemon: Held while a daemon
// runs on `data_dir`; otherwise waits for other writers, then holds it.
std::expected<DataDirLock, DataDirLockError> lock_data_dir_for_writer(const std::filesystem::path& data_dir);

// The lock for `run` on the data directory, if there is one; none after the
// refusal has been logged and printed ("error: ..." on standard error).
std::optional<DataDirLock> lock_data_dir_for_run();

}  // namespace qv::cli
