#include "tracking/git_output.h"

#include <charconv>

namespace qv::tracking {
namespace {

// Splits at NUL; a final empty record (after the last NUL) is dropped.
std::vector<std::string_view> split_records(std::string_view output) {
  std::vector<std::string_view> records;
  while (!output.empty()) {
    auto end = output.find('\0');
    if (end == std::string_view::npos) {
      records.push_back(output);
      break;
    }
    records.push_back(output.substr(0, end));
    output.remove_prefix(end + 1);
  }
  return records;
}

GitStatusKind status_kind(char x, char y) {
  if (x == '?' && y == '?') return GitStatusKind::untracked;
  if (x == 'D' || y == 'D') return GitStatusKind::deleted;
  if (x == 'A' || x == 'R' || x == 'C') return GitStatusKind::added;
  return GitStatusKind::modified;
}

}  // namespace

std::vector<GitStatusEntry> parse_git_status_porcelain(std::string_view output) {
  std::vector<GitStatusEntry> entries;
  auto records = split_records(output);
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto record = records[i];
    if (record.size() < 4 || record[2] != ' ') continue;
    char x = record[0];
    char y = record[1];
    entries.push_back({std::string(record.substr(3)), status_kind(x, y), x, y});
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') ++i;  // the source path
  }
  return entries;
}

std::map<std::string, std::optional<std::string>> parse_index_entries(std::string_view output) {
  std::map<std::string, std::optional<std::string>> entries;
  for (auto record : split_records(output)) {
    // "mode oid stage\tpath"
    auto tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    auto info = record.substr(0, tab);
    std::string path(record.substr(tab + 1));
    auto last_space = info.rfind(' ');
    if (last_space == std::string_view::npos) continue;
    auto stage = info.substr(last_space + 1);
    auto mode_and_oid = info.substr(0, last_space);
    if (stage == "0" && !entries.contains(path)) {
      entries.emplace(std::move(path), std::string(mode_and_oid));
    } else {
      entries[path] = std::nullopt;
    }
  }
  return entries;
}

std::optional<std::vector<std::optional<std::string>>> parse_cat_file_batch(std::string_view output,
                                                                            std::size_t count) {
  std::vector<std::optional<std::string>> objects;
  objects.reserve(count);
  while (objects.size() < count) {
    auto eol = output.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    auto header = output.substr(0, eol);
    output.remove_prefix(eol + 1);
    // A request that names no object is echoed back: "<request> missing".
    if (header.ends_with(" missing") || header.ends_with(" ambiguous")) {
      objects.emplace_back(std::nullopt);
      continue;
    }
    // "<oid> <type> <size>"
    auto first = header.find(' ');
    auto second = header.rfind(' ');
    if (first == std::string_view::npos || second == first) return std::nullopt;
    auto type = header.substr(first + 1, second - first - 1);
    auto size_text = header.substr(second + 1);
    std::size_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    if (ec != std::errc() || end != size_text.data() + size_text.size()) return std::nullopt;
    if (output.size() < size + 1 || output[size] != '\n') return std::nullopt;
    if (type == "blob") {
      objects.emplace_back(std::string(output.substr(0, size)));
    } else {
      objects.emplace_back(std::nullopt);
    }
    output.remove_prefix(size + 1);
  }
  return objects;
}

std::filesystem::path join_repo_path(const std::filesystem::path& top, std::string_view relative) {
  return top / std::filesystem::path(std::string(relative));
}

bool is_safe_repo_path(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) return false;
  while (true) {
    auto slash = relative.find('/');
    auto part = relative.substr(0, slash);
    if (part.empty() || part == "." || part == "..") {
      // A trailing slash (an untracked folder "dir/") is the one empty part allowed.
      if (!(part.empty() && slash == std::string_view::npos)) return false;
    }
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace qv::tracking
