#include "cli/data_dir_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "cli/config_dir.h"
#include "core/files.h"
#include "core/log.h"
#include "service/process_tools.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

constexpr off_t kDaemonByte = 0;
constexpr off_t kWritersByte = 1;
// How often a starting daemon looks again while writers hold the directory.
constexpr std::chrono::milliseconds kWritersPoll{20};

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::unexpected<DataDirLockError> io_failure(const fs::path& path, std::string cause) {
  return std::unexpected(DataDirLockError{DataDirLockError::Kind::Io, 0, path, std::move(cause)});
}

// One byte of the file, locked for the open file description: the lock
// stays while any descriptor of this description is open, whatever other
// descriptors of the file are opened and closed.
int lock_byte(int fd, short type, off_t byte, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The pid the daemon wrote; 0 when there is none. (An open-file-description
// lock does not tell its holder's process.)
pid_t written_pid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  pid_t pid = 0;
  if (n > 0) std::from_chars(text, text + n, pid);
  return pid;
}

// The lock file, opened for reading and writing: created 0600 when missing,
// never through a link, and only when it is a plain file with this one name.
// A second name would make the pid written here land in another file.
std::expected<core::UniqueFd, DataDirLockError> open_lock_file(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return io_failure(path, os_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure(path, os_text(errno));
  if (!S_ISREG(st.st_mode)) return io_failure(path, "not a regular file; remove it");
  if (st.st_nlink != 1) return io_failure(path, "the file has other names (hard links); remove it");
  return fd;
}

// The file system keeps no locks: going on beats not starting at all.
void warn_no_locks(const fs::path& path) {
  core::log::warn("quillvane", "file locks are not supported in the data directory; a second daemon is not kept out",
                  {{"path", path.string()}});
}

bool is_busy(int err) { return err == EAGAIN || err == EACCES; }

// The kind of lock that keeps a daemon off byte 0: F_WRLCK when a daemon
// holds it, F_RDLCK when writers of the store do, F_UNLCK when it has been
// released meanwhile; the errno value when the system cannot tell.
std::expected<short, int> daemon_byte_holder(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kDaemonByte;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return std::unexpected(errno);
  return lock.l_type;
}

// Byte 0 for a daemon. Writers of the store hold it for milliseconds: they
// are waited for, up to `writers_wait`; a daemon that holds it is not.
std::expected<void, DataDirLockError> take_daemon_byte(int fd, const fs::path& path,
                                                       std::chrono::milliseconds writers_wait) {
  const auto deadline = std::chrono::steady_clock::now() + writers_wait;
  bool told = false;
  for (;;) {
    const int err = lock_byte(fd, F_WRLCK, kDaemonByte, false);
    if (err == 0) return {};
    if (err == ENOLCK) {
      warn_no_locks(path);
      return {};
    }
    if (!is_busy(err)) return io_failure(path, os_text(err));
    const auto holder = daemon_byte_holder(fd);
    if (!holder) return io_failure(path, os_text(holder.error()));
    if (*holder == F_WRLCK) {
      // The file may still hold the pid of a daemon that stopped long ago,
      // or the new holder may not have written its own yet.
      const pid_t pid = written_pid(fd);
      return std::unexpected(
          DataDirLockError{DataDirLockError::Kind::Held, service::is_process_alive(pid) ? pid : 0, {}, {}});
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(DataDirLockError{DataDirLockError::Kind::Writing, 0, {}, {}});
    }
    if (*holder != F_RDLCK) continue;
    if (!told) {
      core::log::info("quillvane", "a mint-pairing is writing to the data directory; waiting for it",
                      {{"path", path.string()}, {"wait_ms", writers_wait.count()}});
      told = true;
    }
    std::this_thread::sleep_for(kWritersPoll);
  }
}

}  // namespace

std::string DataDirLockError::message() const {
  switch (kind) {
    case Kind::Held:
      return "another QuillVane daemon is already running with this data directory" +
             (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string());
    case Kind::Writing:
      return "a `quillvane mint-pairing` is still writing to this data directory; start the daemon again when it "
             "has finished";
    case Kind::Io:
      break;
  }
  return "could not lock the data directory at " + path.string() + ": " + cause;
}

std::expected<DataDirLock, DataDirLockError> lock_data_dir(const fs::path& data_dir,
                                                           std::chrono::milliseconds writers_wait) {
  std::error_code ec;
  if (!fs::exists(data_dir, ec) && !core::create_private_dir(data_dir)) return DataDirLock{};
  const fs::path path = data_dir / kDaemonLockFileName;
  auto fd = open_lock_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto taken = take_daemon_byte(fd->get(), path, writers_wait); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  // For the message of the next daemon; the lock itself is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd->get(), 0) == 0) (void)core::write_all(fd->get(), pid);
  return DataDirLock{std::move(*fd)};
}

std::expected<DataDirLock, DataDirLockError> lock_data_dir_for_writer(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::exists(data_dir, ec) && !core::create_private_dir(data_dir)) return DataDirLock{};
  const fs::path path = data_dir / kDaemonLockFileName;
  auto fd = open_lock_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (const int err = lock_byte(fd->get(), F_RDLCK, kDaemonByte, false); err != 0) {
    if (is_busy(err)) return std::unexpected(DataDirLockError{DataDirLockError::Kind::Held, written_pid(fd->get()), {}, {}});
    if (err == ENOLCK) return DataDirLock{std::move(*fd)};
    return io_failure(path, os_text(err));
  }
  if (const int err = lock_byte(fd->get(), F_WRLCK, kWritersByte, true); err != 0 && err != ENOLCK) {
    return io_failure(path, os_text(err));
  }
  return DataDirLock{std::move(*fd)};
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
