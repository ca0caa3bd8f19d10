#include "download/archive_check.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/error_text.h"
#include "download/size_text.h"

namespace qv::download {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> refuse(std::string_view what, std::string_view name) {
  return std::unexpected("archive entry " + std::string(what) + ": " + std::string(name));
}

// The entry name's components without "." and empty ones; none when it is
// absolute or has a ".." component.
std::optional<std::vector<std::string>> plain_components(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    std::size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// Whether a link at `parts` with this target stays under the archive's root,
// resolving the target's "." and ".." against the link's folder.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string_view> at;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) at.push_back(parts[i]);
  while (!target.empty()) {
    std::size_t slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

std::expected<void, std::string> check_archive_entries(const fs::path& archive, const UnpackBounds& bounds) {
  std::unique_ptr<struct archive, ArchiveCloser> reader(archive_read_new());
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_all(reader.get());
  if (archive_read_open_filename(reader.get(), archive.c_str(), 65536) != ARCHIVE_OK) {
    return std::unexpected("cannot read archive: " + std::string(archive_error_string(reader.get())));
  }
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> links;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;  // never above bounds.max_bytes
  auto too_large = [&] { return std::unexpected("archive unpacks to more than " + size_text(bounds.max_bytes)); };
  struct archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) {
      return std::unexpected("cannot read archive: " + std::string(archive_error_string(reader.get())));
    }
    if (++entries > bounds.max_entries) {
      return std::unexpected("archive has more than " + std::to_string(bounds.max_entries) + " entries");
    }
    // The stated size first (it may announce a bomb at once), then the data
    // itself, which may run longer than stated.
    std::uint64_t entry_bytes = 0;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      entry_bytes = static_cast<std::uint64_t>(archive_entry_size(entry));
      if (entry_bytes > bounds.max_bytes - bytes) return too_large();
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      status = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) {
        return std::unexpected("cannot read archive: " + std::string(archive_error_string(reader.get())));
      }
      if (offset < 0) return std::unexpected(std::string("cannot read archive: negative data offset"));
      const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
      entry_bytes = std::max(entry_bytes, end);
      if (entry_bytes > bounds.max_bytes - bytes) return too_large();
    }
    bytes += entry_bytes;
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return refuse("without a readable name", "");
    const std::string_view name = raw_name;
    auto parts = plain_components(name);
    if (!parts) return refuse("leaves the install folder", name);
    if (parts->empty()) continue;  // the root itself, "./"
    for (std::size_t depth = 1; depth < parts->size(); ++depth) {
      if (links.contains(joined(*parts, depth))) return refuse("is written through a link", name);
    }
    const std::string key = joined(*parts, parts->size());
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = plain_components(hardlink);
      if (!target || !files.contains(joined(*target, target->size()))) {
        return refuse("is a hard link to something outside it", name);
      }
      files.insert(key);
      continue;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        files.insert(key);
        break;
      case AE_IFDIR:
        break;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !link_stays_inside(*parts, target)) return refuse("links outside it", name);
        links.insert(key);
        break;
      }
      default:
        return refuse("is not a file, folder or link", name);
    }
  }
  return {};
}

std::expected<void, std::string> check_unpacked_tree(const fs::path& root) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(core::system_error_text(ec));
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return std::unexpected(core::system_error_text(ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(core::system_error_text(ec));
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(core::system_error_text(ec));
    const std::string shown = it->path().lexically_relative(root).string();
    if (fs::is_symlink(status)) {
      // Resolved for real, one hop at a time: each link's own target with
      // every link before it followed (a dangling link is not followed by
      // weakly_canonical, so the link path itself would not do).
      const fs::path target_text = fs::read_symlink(it->path(), ec);
      if (ec) return std::unexpected(core::system_error_text(ec));
      fs::path target = fs::weakly_canonical(it->path().parent_path() / target_text, ec);
      if (ec) return refuse("has a link that does not resolve", shown);
      auto rel = target.lexically_relative(real_root);
      if (rel.empty() || *rel.begin() == "..") return refuse("links outside it", shown);
    } else if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
      return refuse("is not a file, folder or link", shown);
    }
  }
  return {};
}

}  // namespace qv::download
