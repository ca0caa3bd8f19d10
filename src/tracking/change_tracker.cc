#include "tracking/change_tracker.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/log.h"
#include "core/utf8.h"
#include "tracking/git_output.h"

namespace qv::tracking {
namespace {

// Bytes of path names per git run, well below the system's limit on the size
// of a command line.
constexpr std::size_t kPathBytesPerRun = 256 * 1024;

// Splits `paths` into runs of at most kPathBytesPerRun bytes (at least one path each).
std::vector<std::span<const std::string>> path_chunks(const std::vector<std::string>& paths) {
  std::vector<std::span<const std::string>> chunks;
  std::size_t start = 0, bytes = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > start && bytes + paths[i].size() > kPathBytesPerRun) {
      chunks.emplace_back(paths.data() + start, i - start);
      start = i;
      bytes = 0;
    }
    bytes += paths[i].size() + 1;
  }
  if (start < paths.size()) chunks.emplace_back(paths.data() + start, paths.size() - start);
  return chunks;
}

// Every run: no colour, no quoting of names, and pathspecs taken literally so
// that a file named "*.c" or ":(glob)x" names only itself.
std::vector<std::string> git_prefix(const std::filesystem::path& folder) {
  return {"--literal-pathspecs", "-c", "color.diff=never", "-c", "core.quotePath=false", "-C", folder.native()};
}

ChangeKind change_kind(GitStatusKind kind) {
  switch (kind) {
    case GitStatusKind::added:
    case GitStatusKind::untracked: return ChangeKind::added;
    case GitStatusKind::deleted: return ChangeKind::deleted;
    case GitStatusKind::modified: return ChangeKind::modified;
  }
  return ChangeKind::modified;
}

// The content of a file at HEAD: `known` false when git could not be asked.
struct Committed {
  bool known = false;
  std::optional<std::string> bytes;  // nullopt: HEAD has no file there
};

// Text for a "diff" event; sets `binary` instead when the bytes are not shown.
std::optional<std::string> shown_text(const std::string& bytes, bool& binary) {
  if (bytes.size() > kMaxTextBytes || looks_binary(bytes)) {
    binary = true;
    return std::nullopt;
  }
  return core::to_utf8_lossy(bytes);
}

}  // namespace

ChangeTracker::ChangeTracker(std::filesystem::path cwd, std::optional<std::filesystem::path> top, GitRunner git)
    : cwd_(std::move(cwd)), top_(std::move(top)), git_(std::move(git)) {}

std::optional<std::string> ChangeTracker::run_git(std::vector<std::string> words, std::string_view input) const {
  auto args = git_prefix(*top_);
  args.insert(args.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
  return git_(args, input);
}

void ChangeTracker::snapshot_dirty_files() {
  std::lock_guard lock(mutex_);
  baseline_.clear();
  turn_started_ns_ = coarse_now_ns();
  if (!git_enabled()) return;

  auto status = run_git({"status", "--porcelain", "-z", "--no-renames", "--untracked-files=all"});
  if (!status) return;
  std::uint64_t budget = kMaxSnapshotBytes;
  for (auto& entry : parse_git_status_porcelain(*status)) {
    if (!is_safe_repo_path(entry.path)) continue;
    auto state = read_worktree_file(join_repo_path(*top_, entry.path), std::min(kMaxTextBytes, budget));
    if (state.kind == FileState::Kind::content) budget -= state.bytes.size();
    baseline_.insert_or_assign(std::move(entry.path), BaselineEntry{std::move(state), std::nullopt});
  }
  record_index_entries();
}

// Keeps the index entry of each dirty path, so that a reject can also undo
// what the agent staged for a file that was already changed.
void ChangeTracker::record_index_entries() {
  std::vector<std::string> paths;
  for (const auto& [path, entry] : baseline_) paths.push_back(path);
  for (auto chunk : path_chunks(paths)) {
    std::vector<std::string> words = {"ls-files", "--stage", "-z", "--"};
    words.insert(words.end(), chunk.begin(), chunk.end());
    auto output = run_git(std::move(words));
    if (!output) continue;
    auto entries = parse_index_entries(*output);
    for (const auto& path : chunk) {
      auto found = entries.find(path);
      baseline_[path].index_entry = found == entries.end() ? std::optional<std::string>("") : found->second;
    }
  }
}

std::optional<std::vector<std::optional<std::string>>> ChangeTracker::committed_contents(
    const std::vector<std::string>& paths) const {
  std::string requests;
  for (const auto& path : paths) requests += "HEAD:" + path + "\n";
  auto output = run_git({"cat-file", "--batch"}, requests);
  if (!output) return std::nullopt;
  return parse_cat_file_batch(*output, paths.size());
}

std::vector<FileChange> ChangeTracker::collect_turn_changes() {
  std::lock_guard lock(mutex_);
  if (!git_enabled()) return {};

  // One status run gives what the unstaged and the staged diff would list, in
  // the same (index) order, and one consistent view of the tree.
  auto status = run_git({"status", "--porcelain", "-z", "--no-renames", "--untracked-files=all"}).value_or("");

  struct PathStatus {
    GitStatusKind kind = GitStatusKind::modified;
    bool staged_new = false;
  };
  auto entries = parse_git_status_porcelain(status);
  std::unordered_map<std::string, PathStatus> by_path;
  for (const auto& entry : entries) {
    auto& known = by_path[entry.path];
    known.kind = entry.kind;  // a later line for the same path wins
    if (entry.index_status == 'A' || entry.index_status == 'R' || entry.index_status == 'C') known.staged_new = true;
  }

  // Candidates: unstaged changes, then staged ones, then the rest (untracked).
  std::vector<std::string> candidates;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& path) {
    if (is_safe_repo_path(path) && seen.insert(path).second) candidates.push_back(path);
  };
  auto tracked_change = [](char c) { return c != ' ' && c != '?' && c != '!'; };
  for (const auto& entry : entries) {
    if (tracked_change(entry.worktree_status)) add(entry.path);
  }
  for (const auto& entry : entries) {
    if (tracked_change(entry.index_status)) add(entry.path);
  }
  for (const auto& entry : entries) add(entry.path);
  // A dirty file that git no longer lists (an untracked file the turn deleted,
  // an edit the turn threw away) changed too.
  for (const auto& [path, entry] : baseline_) {
    if (seen.contains(path)) continue;
    add(path);
    by_path[path].kind = read_worktree_file(join_repo_path(*top_, path)).kind == FileState::Kind::missing
                             ? GitStatusKind::deleted
                             : GitStatusKind::modified;
  }
  // Without a change to the ignore rules, a file that is untracked now, and
  // was neither listed at the start nor in HEAD, did not exist at the start.
  bool ignore_rules_changed = std::ranges::any_of(candidates, [](const std::string& path) {
    return path == ".gitignore" || path.ends_with("/.gitignore");
  });

  // First pass: the file now, compared with the baseline; what was clean at the
  // start of the turn is looked up in HEAD afterwards, in one git run.
  struct Pending {
    FileChange change;
    std::optional<std::string> prior;  // bytes before the turn
  };
  std::vector<Pending> pending;
  std::vector<std::size_t> clean_at_start;
  for (const auto& rel : candidates) {
    auto full = join_repo_path(*top_, rel);
    auto found = by_path.find(rel);
    PathStatus path_status = found == by_path.end() ? PathStatus{} : found->second;
    auto now = read_worktree_file(full);

    Pending item;
    FileChange& change = item.change;
    change.path = core::to_utf8_lossy(full.native());
    change.repo_path = rel;
    change.kind = change_kind(path_status.kind);
    if (now.kind == FileState::Kind::content && change.kind != ChangeKind::deleted) {
      change.new_text = shown_text(now.bytes, change.binary);
    } else if (now.kind == FileState::Kind::too_large) {
      change.binary = true;
    }

    auto base = baseline_.find(rel);
    if (base != baseline_.end()) {
      const FileState& before = base->second.state;
      if (before.same_as(now)) continue;
      change.prior_index_entry = base->second.index_entry;
      switch (before.kind) {
        case FileState::Kind::content:
          item.prior = before.bytes;
          change.revert = RevertAction::write_bytes;
          change.prior_bytes = before.bytes;
          change.prior_perms = before.perms;
          break;
        case FileState::Kind::missing: change.revert = RevertAction::remove; break;
        case FileState::Kind::too_large: change.binary = true; [[fallthrough]];
        case FileState::Kind::unreadable: change.revert = RevertAction::keep; break;
      }
    } else {
      change.staged_new = path_status.staged_new;
      clean_at_start.push_back(pending.size());
    }
    pending.push_back(std::move(item));
  }

  if (!clean_at_start.empty()) {
    // A path with a line feed cannot be named in a batch request; it is asked
    // for alone, where a failure cannot be told from absence and so counts as
    // unknown (such a file is never removed).
    std::vector<std::string> batch_paths;
    std::vector<std::size_t> batch_items;
    std::vector<std::pair<std::size_t, Committed>> committed;
    for (auto index : clean_at_start) {
      const auto& rel = pending[index].change.repo_path;
      if (rel.find('\n') == std::string::npos) {
        batch_paths.push_back(rel);
        batch_items.push_back(index);
      } else {
        auto shown = run_git({"cat-file", "blob", "HEAD:" + rel});
        committed.emplace_back(index, shown ? Committed{true, std::move(shown)} : Committed{});
      }
    }
    if (!batch_paths.empty()) {
      auto contents = committed_contents(batch_paths);
      for (std::size_t i = 0; i < batch_items.size(); ++i) {
        committed.emplace_back(batch_items[i], contents ? Committed{true, std::move((*contents)[i])} : Committed{});
      }
    }
    for (auto& [index, head] : committed) {
      auto& item = pending[index];
      auto& change = item.change;
      if (head.known && head.bytes) {
        // Clean at the start: HEAD holds the earlier content, and git restores it exactly.
        item.prior = std::move(head.bytes);
        change.revert = RevertAction::from_head;
      } else if (head.known && change.kind == ChangeKind::added) {
        // Not in HEAD and not dirty before: new. When the turn edited a
        // .gitignore, it may be an ignored file made visible: then only a file
        // born during the turn is removed.
        bool born_before = false;
        if (ignore_rules_changed) {
          auto born = creation_time_ns(join_repo_path(*top_, change.repo_path));
          born_before = !born || *born < turn_started_ns_;
        }
        change.revert = born_before ? RevertAction::keep : RevertAction::remove;
      } else {
        change.revert = RevertAction::keep;
      }
    }
  }

  std::vector<FileChange> changes;
  changes.reserve(pending.size());
  for (auto& item : pending) {
    if (item.prior) item.change.old_text = shown_text(*item.prior, item.change.binary);
    changes.push_back(std::move(item.change));
  }
  return changes;
}

void ChangeTracker::restore_from_head(const std::vector<std::string>& paths) const {
  for (auto chunk : path_chunks(paths)) {
    std::vector<std::string> words = {"restore", "--source=HEAD", "--staged", "--worktree", "--"};
    words.insert(words.end(), chunk.begin(), chunk.end());
    if (run_git(std::move(words))) continue;
    // One bad path fails the whole run; the others still get restored one by one.
    for (const auto& path : chunk) run_git({"restore", "--source=HEAD", "--staged", "--worktree", "--", path});
  }
}

void ChangeTracker::revert_changes(const std::vector<FileChange>& changes) {
  std::lock_guard lock(mutex_);
  if (!git_enabled()) return;

  std::vector<std::string> from_head;
  std::vector<std::string> unstage;
  std::string index_info;
  for (const auto& change : changes) {
    if (!is_safe_repo_path(change.repo_path)) continue;
    auto full = join_repo_path(*top_, change.repo_path);
    switch (change.revert) {
      case RevertAction::keep:
        // Its content from the turn's start was not kept (too large, past
        // the snapshot's budget, unreadable, or unknown to git): the user
        // should know this file is still as the turn left it.
        core::log::warn("quillvane::session", "reject left a file as the turn changed it: its earlier content is unknown",
                        {{"path", change.path}});
        continue;
      case RevertAction::write_bytes: write_worktree_file(full, change.prior_bytes, change.prior_perms); break;
      case RevertAction::remove:
        remove_worktree_file(full);
        if (change.staged_new) unstage.push_back(change.repo_path);
        break;
      case RevertAction::from_head: from_head.push_back(change.repo_path); continue;
    }
    if (change.prior_index_entry && change.prior_index_entry->empty()) {
      unstage.push_back(change.repo_path);  // not in the index at the start
    } else if (change.prior_index_entry) {
      index_info += *change.prior_index_entry + '\t' + change.repo_path + '\0';
    }
  }
  restore_from_head(from_head);
  for (auto chunk : path_chunks(unstage)) {
    std::vector<std::string> words = {"rm", "--cached", "--force", "--quiet", "--ignore-unmatch", "--"};
    words.insert(words.end(), chunk.begin(), chunk.end());
    run_git(std::move(words));
  }
  if (!index_info.empty()) run_git({"update-index", "-z", "--index-info"}, index_info);
}

std::shared_ptr<ChangeTracker> create_change_tracker(const std::filesystem::path& cwd, GitRunner git) {
  std::vector<std::string> probe = {"-C", cwd.native(), "rev-parse", "--show-toplevel"};
  auto output = git(probe, {});
  std::optional<std::filesystem::path> top;
  if (output) {
    std::string text = std::move(*output);
    if (text.ends_with('\n')) text.pop_back();
    if (!text.empty()) top = std::filesystem::path(text);
  }
  return std::make_shared<ChangeTracker>(cwd, std::move(top), std::move(git));
}

}  // namespace qv::tracking
