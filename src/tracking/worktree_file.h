// Reading, writing and removing work-tree files without following symlinks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::tracking {

// Content above this many bytes is not kept or shown; 1,000,000 itself is.
inline constexpr std::uint64_t kMaxTextBytes = 1'000'000;
// The snapshot keeps at most this many bytes of file content in all; files
// past it are kept by identity only, like too-large ones.
inline constexpr std::uint64_t kMaxSnapshotBytes = 256ull << 20;
// Content with a NUL byte among its first bytes this long counts as binary.
inline constexpr std::size_t kBinaryProbeBytes = 8192;

// What a path held at one moment.
struct FileState {
  enum class Kind {
    missing,     // no such file
    unreadable,  // a folder, a symlink, a special file, or a read error
    too_large,   // a regular file above the limit; only its identity is kept
    content,     // a regular file read whole
  };
  Kind kind = Kind::missing;
  std::string bytes;  // content only
  std::filesystem::perms perms = std::filesystem::perms::none;
  // Identity of a too-large file: any write changes the change time.
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;

  // Nothing observable changed between the two states. Two states without
  // content (missing or unreadable) count as the same; when either side kept
  // no bytes (too large), the file's identity and times are compared.
  bool same_as(const FileState& later) const;
};

// Reads the regular file at `path` without following a final symlink.
FileState read_worktree_file(const std::filesystem::path& path, std::uint64_t limit = kMaxTextBytes);

// A NUL among the first kBinaryProbeBytes bytes.
bool looks_binary(std::string_view bytes);

// Puts `bytes` back as the whole content of the regular file at `path`,
// replacing a symlink that took its place and recreating missing parent
// folders; `perms` is applied when given. False on any failure.
bool write_worktree_file(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<std::filesystem::perms> perms);

// Removes the file or symlink at `path`; never a folder. False on failure.
bool remove_worktree_file(const std::filesystem::path& path);

// When the path came into being (birth time, else its change time), in
// nanoseconds of the real-time clock; nullopt when it cannot be told.
std::optional<std::int64_t> creation_time_ns(const std::filesystem::path& path);

// The real-time clock at the resolution file-system timestamps use.
std::int64_t coarse_now_ns();

}  // namespace qv::tracking
