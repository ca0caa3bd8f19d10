#pragma once

#include <expected>
#include <filesystem>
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
// writes `tmp_path` (default: `path` + ".tmp", created 0600, never through a
// symlink), syncs it, renames it over `path` and syncs the directory. The
// error names the temporary for write failures and the target for the rename.
// A temporary left by a failed write is truncated by the next attempt.
std::expected<void, FileError> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                            const std::filesystem::path& tmp_path = {});

// Writes `path` in place (created with `mode` or truncated), without syncing;
// for files whose readers tolerate a torn write.
std::expected<void, FileError> write_file(const std::filesystem::path& path, std::string_view bytes,
                                          std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                        std::filesystem::perms::owner_write);

// Creates `path` and any missing parents, then makes sure `path` itself is a
// directory with mode 0700. Parents keep whatever mode the umask gives them.
std::expected<void, FileError> create_private_dir(const std::filesystem::path& path);

}  // namespace qv::core
