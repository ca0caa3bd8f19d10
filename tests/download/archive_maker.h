// Archives written in memory with libarchive, for tests that need entries
// a packing tool would not make from a real tree: set-id modes, foreign
// owners, stated sizes, hundreds of thousands of entries.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv::download::testing {

struct ArchiveEntry {
  std::string name;
  std::string data;  // a file's bytes; ignored for a folder
  unsigned mode = 0644;
  bool folder = false;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  // The file's stated size when it is not the data's (a zero file of that size is written).
  std::int64_t zeros = -1;
};

enum class ArchiveKind { tar, tar_gz, zip };

// Writes every entry that `next` gives (until it returns false) as one archive.
inline std::string make_archive(ArchiveKind kind, const std::function<bool(ArchiveEntry&)>& next) {
  std::string out;
  struct archive* writer = archive_write_new();
  if (kind == ArchiveKind::zip) {
    archive_write_set_format_zip(writer);
  } else {
    archive_write_set_format_pax_restricted(writer);
    if (kind == ArchiveKind::tar_gz) archive_write_add_filter_gzip(writer);
  }
  archive_write_set_bytes_in_last_block(writer, 1);
  archive_write_open(
      writer, &out, nullptr,
      [](struct archive*, void* sink, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  struct archive_entry* header = archive_entry_new();
  const std::string zeros(64 * 1024, '\0');
  for (ArchiveEntry entry; next(entry); entry = ArchiveEntry{}) {
    archive_entry_clear(header);
    archive_entry_set_pathname(header, entry.name.c_str());
    archive_entry_set_filetype(header, entry.folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(header, entry.mode);
    archive_entry_set_uid(header, entry.uid);
    archive_entry_set_gid(header, entry.gid);
    const std::int64_t size = entry.folder ? 0 : entry.zeros >= 0 ? entry.zeros : std::int64_t(entry.data.size());
    archive_entry_set_size(header, size);
    archive_write_header(writer, header);
    if (entry.zeros >= 0) {
      for (std::int64_t left = entry.zeros; left > 0; left -= std::int64_t(zeros.size())) {
        archive_write_data(writer, zeros.data(), std::min<std::size_t>(zeros.size(), std::size_t(left)));
      }
    } else if (!entry.folder) {
      archive_write_data(writer, entry.data.data(), entry.data.size());
    }
  }
  archive_entry_free(header);
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

inline std::string make_archive(ArchiveKind kind, std::vector<ArchiveEntry> entries) {
  std::size_t at = 0;
  return make_archive(kind, [&](ArchiveEntry& entry) {
    if (at == entries.size()) return false;
    entry = std::move(entries[at++]);
    return true;
  });
}

// `count` empty files, f0 f1 ..., gzip-compressed.
inline std::string make_many_files(std::uint64_t count) {
  std::uint64_t made = 0;
  return make_archive(ArchiveKind::tar_gz, [&](ArchiveEntry& entry) {
    if (made == count) return false;
    entry.name = std::string("f").append(std::to_string(made++));
    return true;
  });
}

}  // namespace qv::download::testing
