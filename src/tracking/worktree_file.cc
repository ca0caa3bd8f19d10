#include "tracking/worktree_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace qv::tracking {
namespace {

// One owner for a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::int64_t to_ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void fill_identity(FileState& state, const struct stat& st) {
  state.perms = static_cast<std::filesystem::perms>(st.st_mode & 07777);
  state.device = st.st_dev;
  state.inode = st.st_ino;
  state.size = static_cast<std::uint64_t>(st.st_size);
  state.mtime_ns = to_ns(st.st_mtim);
  state.ctime_ns = to_ns(st.st_ctim);
}

}  // namespace

bool FileState::same_as(const FileState& later) const {
  bool no_content = kind == Kind::missing || kind == Kind::unreadable;
  bool later_no_content = later.kind == Kind::missing || later.kind == Kind::unreadable;
  if (no_content || later_no_content) return no_content && later_no_content;
  if (kind == Kind::content && later.kind == Kind::content) return bytes == later.bytes && perms == later.perms;
  // A file whose bytes were not kept on one side: the same file, never written.
  return device == later.device && inode == later.inode && size == later.size && mtime_ns == later.mtime_ns &&
         ctime_ns == later.ctime_ns;
}

FileState read_worktree_file(const std::filesystem::path& path, std::uint64_t limit) {
  FileState state;
  // O_NONBLOCK: opening a FIFO must not hang; it is refused below as not regular.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    state.kind = (errno == ENOENT || errno == ENOTDIR) ? FileState::Kind::missing : FileState::Kind::unreadable;
    return state;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    state.kind = FileState::Kind::unreadable;
    return state;
  }
  fill_identity(state, st);
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    state.kind = FileState::Kind::too_large;
    return state;
  }
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (bytes.size() > limit) break;
      bytes.resize(bytes.size() + 4096);  // the file grew since fstat
    }
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      state.kind = FileState::Kind::unreadable;
      return state;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  if (bytes.size() > limit) {
    if (::fstat(fd.get(), &st) == 0) fill_identity(state, st);
    state.kind = FileState::Kind::too_large;
    return state;
  }
  state.kind = FileState::Kind::content;
  state.bytes = std::move(bytes);
  return state;
}

bool looks_binary(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

bool write_worktree_file(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<std::filesystem::perms> perms) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    if (S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0) return false;
  } else if (errno == ENOENT && path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  mode_t mode = perms ? static_cast<mode_t>(*perms) : 0644;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) return false;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (perms && ::fchmod(fd.get(), static_cast<mode_t>(*perms)) != 0) return false;
  return true;
}

bool remove_worktree_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

std::optional<std::int64_t> creation_time_ns(const std::filesystem::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &stx) != 0) {
    return std::nullopt;
  }
  const auto& t = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime;
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t coarse_now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return to_ns(now);
}

}  // namespace qv::tracking
