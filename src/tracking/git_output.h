// Parsers of the NUL-separated output of the git runs the tracker makes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tracking {

enum class GitStatusKind { modified, added, deleted, untracked };

struct GitStatusEntry {
  std::string path;  // relative to the top of the work tree, raw bytes
  GitStatusKind kind = GitStatusKind::modified;
  char index_status = ' ';     // X of "XY path": the index against HEAD
  char worktree_status = ' ';  // Y: the work tree against the index
};

// `git status --porcelain -z`: "XY path" records; a rename or copy record is
// followed by its source path, which is skipped. Records shorter than "XY p"
// are skipped.
std::vector<GitStatusEntry> parse_git_status_porcelain(std::string_view output);

// `git ls-files --stage -z`: path -> "mode oid" for stage-0 entries. A path
// with conflict stages maps to nullopt (its index entry is left alone).
std::map<std::string, std::optional<std::string>> parse_index_entries(std::string_view output);

// `git cat-file --batch` answering `count` requests: the content of each
// object that is a blob, nullopt for a missing object or another type.
// nullopt for the whole result when the output is not well formed.
std::optional<std::vector<std::optional<std::string>>> parse_cat_file_batch(std::string_view output,
                                                                            std::size_t count);

// A path git printed, made absolute under the top folder.
std::filesystem::path join_repo_path(const std::filesystem::path& top, std::string_view relative);

// A relative path with no empty, "." or ".." component: the only kind of path
// the tracker reads, writes or removes under the top folder.
bool is_safe_repo_path(std::string_view relative);

}  // namespace qv::tracking
