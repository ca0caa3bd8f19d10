#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qv::core {

// A failed file operation: the path it concerned and the operating system's error.
struct FileError {
  std::filesystem::path path;
  std::error_code code;

  bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }
  std::string os_text() const { return code.message(); }
  std::string message() const { return path.string() + ": " + os_text(); }
};

// Reads the whole file. A missing file (or missing parent) is_not_found();
// every other failure is an ordinary error.
std::expected<std::string, FileError> read_file(const std::filesystem::path& path);

// Replaces `path` so that readers see either the old or the new content:
// writes a temporary beside it (created 0600, never through a symlink),
// syncs it, renames it over `path` and syncs the directory. The temporary's
// name is this write's own (`path`, the process id, a per-process count and
// ".tmp"), so two writers of one file, in one process or in several, never
// write into each other's temporary; a write that fails removes it. The
// error names the temporary for write failures, the target for the rename
// and the directory for its sync (after the rename: the file is replaced).
std::expected<void, FileError> atomic_write(const std::filesystem::path& path, std::string_view bytes);

// The name of the temporary the next atomic_write of `path` in this process
// would use after `count` earlier ones: `path`.<pid>.<count>.tmp.
std::filesystem::path writer_temporary_path(const std::filesystem::path& path, unsigned long long count);

// The writer's pid in a temporary's file name as writer_temporary_path makes
// them (`<name>.<pid>.<count>.tmp`, the name not empty, pid and count in
// decimal digits); none for any other name.
std::optional<pid_t> writer_temporary_pid(std::string_view file_name);

// Writes `path` in place (created with `mode` or truncated), without syncing;
// for files whose readers tolerate a torn write.
std::expected<void, FileError> write_file(const std::filesystem::path& path, std::string_view bytes,
                                          std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                        std::filesystem::perms::owner_write);

// Creates `path` and any missing parents, then makes sure `path` itself is a
// directory with mode 0700. Parents keep whatever mode the umask gives them.
std::expected<void, FileError> create_private_dir(const std::filesystem::path& path);

}  // namespace qv::core
