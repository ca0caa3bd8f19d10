#include "cli/data_dir_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "cli/config_dir.h"
#include "core/files.h"
#include "core/log.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The whole file, write-locked. A record lock rather than flock: its holder
// can be asked for its process id, and children do not inherit it.
struct flock whole_file_lock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

// The holder's process id: from the system, else from what it wrote.
pid_t holder_pid(int fd, const fs::path& path) {
  struct flock probe = whole_file_lock();
  if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) return probe.l_pid;
  auto text = core::read_file(path);
  pid_t pid = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), pid);
  return pid;
}

}  // namespace

std::string DataDirLockError::message() const {
  if (kind == Kind::Held) {
    return "another QuillVane daemon is already running with this data directory (pid " +
           (pid > 0 ? std::to_string(pid) : std::string("unknown")) + ")";
  }
  return "could not lock the data directory at " + path.string() + ": " + cause;
}

std::expected<DataDirLock, DataDirLockError> lock_data_dir(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::exists(data_dir, ec) && !core::create_private_dir(data_dir)) return DataDirLock{};
  const fs::path path = data_dir / kDaemonLockFileName;
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected(DataDirLockError{DataDirLockError::Kind::Io, 0, path, os_text(errno)});
  struct flock lock = whole_file_lock();
  if (::fcntl(fd.get(), F_SETLK, &lock) != 0) {
    const int err = errno;
    if (err != EACCES && err != EAGAIN) {
      return std::unexpected(DataDirLockError{DataDirLockError::Kind::Io, 0, path, os_text(err)});
    }
    return std::unexpected(DataDirLockError{DataDirLockError::Kind::Held, holder_pid(fd.get(), path), {}, {}});
  }
  // For the curious reader; the lock itself is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) (void)core::write_all(fd.get(), pid);
  return DataDirLock{std::move(fd)};
}

std::optional<DataDirLock> lock_data_dir_for_run() {
  const std::optional<fs::path> data_dir = config_dir();
  if (!data_dir) return DataDirLock{};  // the identity step reports it
  auto locked = lock_data_dir(*data_dir);
  if (locked) return std::move(*locked);
  const std::string text = locked.error().message();
  core::log::error("quillvane", "data directory in use; not starting", {{"error", text}});
  std::fprintf(stderr, "error: %s\n", text.c_str());
  std::fflush(stderr);
  return std::nullopt;
}

}  // namespace qv::cli
