// One daemon per data directory. `run` takes an exclusive lock on
// `daemon.lock` in the data directory before it binds or writes anything,
// and holds it until the process ends (the system drops it then, however the
// process ends). A second `run` on the same directory is refused: two
// daemons would each rewrite `pairings.json` from their own copy and erase
// the other's pairings. The tools that only read the directory, and
// `mint-pairing`, take no lock.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/fd.h"

namespace qv::cli {

inline constexpr char kDaemonLockFileName[] = "daemon.lock";

struct DataDirLockError {
  enum class Kind { Held, Io };
  Kind kind;
  pid_t pid = 0;                // Held: the daemon holding it, 0 when unknown
  std::filesystem::path path;   // Io
  std::string cause;            // Io

  // "another QuillVane daemon is already running with this data directory (pid N)".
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

// Locks `data_dir` (created 0700 when missing) and writes this process's id
// into the lock file. A directory that cannot be made yields an empty lock:
// the run then fails on its own files, with their own errors.
std::expected<DataDirLock, DataDirLockError> lock_data_dir(const std::filesystem::path& data_dir);

// The lock for `run` on the data directory, if there is one; none after the
// refusal has been logged and printed ("error: ..." on standard error).
std::optional<DataDirLock> lock_data_dir_for_run();

}  // namespace qv::cli
