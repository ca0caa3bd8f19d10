#include "router/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/env.h"
#include "core/utf8.h"
#include "records/orderings.h"

namespace qv::router {

namespace {

using protocol::DirEntry;
using protocol::DirEntryKind;

std::optional<std::string> home_folder() {
  auto home = core::env_var("USERPROFILE");
  if (!home) home = core::env_var("HOME");
  return home;
}

// Closes the folder stream when the listing ends, whichever way.
struct FolderStream {
  DIR* dir = nullptr;
  ~FolderStream() {
    if (dir) ::closedir(dir);
  }
};

}  // namespace

std::string resolve_listing_folder(std::string_view path) {
  if (!path.starts_with('~')) return std::string(path);
  const std::optional<std::string> home = home_folder();
  if (!home) return std::string(path);
  if (path == "~" || path == "~/") return *home;
  const std::string_view rest = path.substr(path.size() > 1 && path[1] == '/' ? 2 : 1);
  return (std::filesystem::path(*home) / std::filesystem::path(rest)).string();
}

protocol::to_client::DirListing read_directory_listing(std::string path) {
  std::string folder = path.starts_with('~') ? resolve_listing_folder(path) : std::move(path);
  // A NUL would cut the name short and list some other folder.
  const bool nameable = !folder.empty() && folder.find('\0') == std::string::npos;
  FolderStream stream{nameable ? ::opendir(folder.c_str()) : nullptr};
  protocol::to_client::DirListing listing{
      .path = core::is_valid_utf8(folder) ? std::move(folder) : core::to_utf8_lossy(folder), .entries = {}};
  if (!stream.dir) return listing;
  const int fd = ::dirfd(stream.dir);
  while (const dirent* item = ::readdir(stream.dir)) {
    // Also skips the folder's own "." and "..".
    if (item->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(fd, item->d_name, &st, 0) != 0) continue;
    listing.entries.push_back(
        DirEntry{core::to_utf8_lossy(item->d_name), S_ISDIR(st.st_mode) ? DirEntryKind::Dir : DirEntryKind::File});
  }
  std::stable_sort(listing.entries.begin(), listing.entries.end(), [](const DirEntry& a, const DirEntry& b) {
    return records::order_dir_entries(a.name, a.kind == DirEntryKind::File, b.name, b.kind == DirEntryKind::File) < 0;
  });
  return listing;
}

}  // namespace qv::router
