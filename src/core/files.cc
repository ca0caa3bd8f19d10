#include "core/files.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.h"

namespace qv::core {

namespace fs = std::filesystem;

namespace {

std::unexpected<FileError> fail(const fs::path& path, int err = errno) {
  return std::unexpected(FileError{path, std::error_code(err, std::generic_category())});
}

}  // namespace

std::expected<std::string, FileError> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(path);
  if (S_ISDIR(st.st_mode)) return fail(path, EISDIR);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, FileError> write_file(const fs::path& path, std::string_view bytes, fs::perms mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.valid()) return fail(path);
  if (!write_all(fd.get(), bytes)) return fail(path);
  if (fd.close() != 0) return fail(path);
  return {};
}

fs::path writer_temporary_path(const fs::path& path, unsigned long long count) {
  return fs::path(path.native() + "." + std::to_string(::getpid()) + "." + std::to_string(count) + ".tmp");
}

std::optional<pid_t> writer_temporary_pid(std::string_view file_name) {
  // From the end: ".tmp", the count, the pid; whatever is left is the name.
  constexpr std::string_view kSuffix = ".tmp";
  if (!file_name.ends_with(kSuffix)) return std::nullopt;
  file_name.remove_suffix(kSuffix.size());
  auto digits_after_last_dot = [&file_name]() -> std::optional<std::string_view> {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = file_name.substr(dot + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    file_name = file_name.substr(0, dot);
    return digits;
  };
  if (!digits_after_last_dot()) return std::nullopt;
  const std::optional<std::string_view> pid_text = digits_after_last_dot();
  if (!pid_text || file_name.empty()) return std::nullopt;
  pid_t pid = 0;
  const auto [end, err] = std::from_chars(pid_text->data(), pid_text->data() + pid_text->size(), pid);
  if (err != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

std::expected<void, FileError> atomic_write(const fs::path& path, std::string_view bytes) {
  // One count for the whole process: the pid tells processes apart, the
  // count the writes of one process.
  static std::atomic<unsigned long long> writes{0};
  const fs::path tmp = writer_temporary_path(path, writes.fetch_add(1));
  {
    // O_EXCL and O_NOFOLLOW: nothing planted at the name is written through.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return fail(tmp);
    auto failed = [&](int err) {
      ::unlink(tmp.c_str());
      return fail(tmp, err);
    };
    // The umask may have taken bits away; never wider than 0600 either way.
    if (::fchmod(fd.get(), 0600) != 0) return failed(errno);
    if (!write_all(fd.get(), bytes)) return failed(errno);
    if (::fsync(fd.get()) != 0) return failed(errno);
    if (fd.close() != 0) return failed(errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(path, err);
  }

  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return fail(dir);
  // Some file systems cannot sync a directory; the rename itself has happened.
  if (::fsync(dfd.get()) != 0 && errno != EINVAL && errno != EROFS) return fail(dir);
  return {};
}

std::expected<void, FileError> create_private_dir(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      // Name the component that is in the way rather than the whole path.
      fs::path probe = parent;
      while (!probe.empty() && !fs::exists(probe) && probe.has_parent_path() && probe.parent_path() != probe) {
        probe = probe.parent_path();
      }
      return std::unexpected(FileError{fs::exists(probe) && !fs::is_directory(probe) ? probe : parent, ec});
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(path);
  if (!S_ISDIR(st.st_mode)) return fail(path, ENOTDIR);
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return fail(path);
  return {};
}

}  // namespace qv::core
