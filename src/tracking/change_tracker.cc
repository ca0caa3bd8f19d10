#include "tracking/change_tracker.h"

#include <algorithm>
#include <iterator>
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

// Text for a "diff" event; sets `binary` instead when the bytes are not shown.
std::optional<std::string> shown_text(const std::string& bytes, bool& binary) {
  if (bytes.size() > kMaxTextBytes || looks_binary(bytes)) {
    binary = true;
    return std::nullopt;
  }
  return core::to_utf8_lossy(bytes);
}

std::vector<std::string> status_words() {
  return {"status", "--porcelain", "-z", "--no-renames", "--untracked-files=all"};
}

}  // namespace

// A collection's view of the turn's files, passed between its steps: the
// files compared with the baseline (on the blocking pool), HEAD asked about
// those that were clean at the start (git), the list finished (the pool).
struct ChangeTracker::TurnFiles {
  struct Pending {
    FileChange change;
    std::optional<std::string> prior;  // bytes before the turn
  };
  // The content of a file at HEAD: `known` false when git could not be asked.
  struct Committed {
    bool known = false;
    std::optional<std::string> bytes;  // nullopt: HEAD has no file there
  };
  std::vector<Pending> pending;
  std::vector<std::size_t> clean_at_start;  // into `pending`
  bool ignore_rules_changed = false;
  // What git answered for the clean ones: one batch run, read on the pool,
  // and the paths that had to be asked for alone.
  std::vector<std::size_t> batch_items;
  std::optional<std::string> batch_output;
  std::vector<std::pair<std::size_t, Committed>> committed;
};

// What a revert leaves to git once the files are put back.
struct ChangeTracker::RevertSteps {
  std::vector<std::string> from_head;
  std::vector<std::string> unstage;
  std::string index_info;
};

ChangeTracker::ChangeTracker(std::filesystem::path cwd, std::optional<std::filesystem::path> top, GitRunner git)
    : cwd_(std::move(cwd)), top_(std::move(top)), git_(std::move(git)) {}

// Every git run below is named before its co_await: g++ 12 mis-destroys a
// temporary built in the awaited expression.
async::Task<std::optional<std::string>> ChangeTracker::run_git(std::vector<std::string> words,
                                                               std::string input) const {
  auto args = git_prefix(*top_);
  args.insert(args.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
  auto running = git_(std::move(args), std::move(input));
  std::optional<std::string> out = co_await std::move(running);
  co_return out;
}

async::Task<void> ChangeTracker::snapshot_dirty_files(async::Share share) {
  auto guard = co_await mutex_.lock();
  baseline_.clear();
  turn_started_ns_ = coarse_now_ns();
  if (!git_enabled()) co_return;

  auto listing = run_git(status_words());
  const std::optional<std::string> status = co_await std::move(listing);
  if (!status) co_return;
  auto read = [this, &status] { read_baseline(*status); };
  co_await async::run_blocking(std::move(share), std::move(read));
  auto indexing = record_index_entries();
  co_await std::move(indexing);
}

void ChangeTracker::read_baseline(const std::string& status) {
  std::uint64_t budget = kMaxSnapshotBytes;
  for (auto& entry : parse_git_status_porcelain(status)) {
    if (!is_safe_repo_path(entry.path)) continue;
    auto state = read_worktree_file(join_repo_path(*top_, entry.path), std::min(kMaxTextBytes, budget));
    if (state.kind == FileState::Kind::content) budget -= state.bytes.size();
    baseline_.insert_or_assign(std::move(entry.path), BaselineEntry{std::move(state), std::nullopt});
  }
}

// Keeps the index entry of each dirty path, so that a reject can also undo
// what the agent staged for a file that was already changed.
async::Task<void> ChangeTracker::record_index_entries() {
  std::vector<std::string> paths;
  for (const auto& [path, entry] : baseline_) paths.push_back(path);
  const auto chunks = path_chunks(paths);
  for (auto chunk : chunks) {
    std::vector<std::string> words = {"ls-files", "--stage", "-z", "--"};
    words.insert(words.end(), chunk.begin(), chunk.end());
    auto listing = run_git(std::move(words));
    const std::optional<std::string> output = co_await std::move(listing);
    if (!output) continue;
    auto entries = parse_index_entries(*output);
    for (const auto& path : chunk) {
      auto found = entries.find(path);
      baseline_[path].index_entry = found == entries.end() ? std::optional<std::string>("") : found->second;
    }
  }
}

async::Task<std::vector<FileChange>> ChangeTracker::collect_turn_changes(async::Share share) {
  auto guard = co_await mutex_.lock();
  std::vector<FileChange> changes;
  if (!git_enabled()) co_return changes;

  // One status run gives what the unstaged and the staged diff would list, in
  // the same (index) order, and one consistent view of the tree.
  auto listing = run_git(status_words());
  std::optional<std::string> listed = co_await std::move(listing);
  const std::string status = listed ? std::move(*listed) : std::string();
  if (status.empty() && baseline_.empty()) co_return changes;

  auto compare = [this, &status] { return compare_with_baseline(status); };
  async::Share first = share;
  TurnFiles turn = co_await async::run_blocking(std::move(first), std::move(compare));
  auto looking = look_up_committed(turn);
  co_await std::move(looking);
  auto finish = [this, &turn] { return finish_changes(turn); };
  changes = co_await async::run_blocking(std::move(share), std::move(finish));
  co_return changes;
}

// The files now, compared with the baseline; what was clean at the start of
// the turn is looked up in HEAD afterwards, in one git run.
ChangeTracker::TurnFiles ChangeTracker::compare_with_baseline(const std::string& status) const {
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

  TurnFiles turn;
  // Without a change to the ignore rules, a file that is untracked now, and
  // was neither listed at the start nor in HEAD, did not exist at the start.
  turn.ignore_rules_changed = std::ranges::any_of(candidates, [](const std::string& path) {
    return path == ".gitignore" || path.ends_with("/.gitignore");
  });
  for (const auto& rel : candidates) {
    auto full = join_repo_path(*top_, rel);
    auto found = by_path.find(rel);
    PathStatus path_status = found == by_path.end() ? PathStatus{} : found->second;
    auto now = read_worktree_file(full);

    TurnFiles::Pending item;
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
      turn.clean_at_start.push_back(turn.pending.size());
    }
    turn.pending.push_back(std::move(item));
  }
  return turn;
}

// A path with a line feed cannot be named in a batch request; it is asked
// for alone, where a failure cannot be told from absence and so counts as
// unknown (such a file is never removed).
async::Task<void> ChangeTracker::look_up_committed(TurnFiles& turn) const {
  std::vector<std::string> batch_paths;
  for (auto index : turn.clean_at_start) {
    const auto& rel = turn.pending[index].change.repo_path;
    if (rel.find('\n') == std::string::npos) {
      batch_paths.push_back(rel);
      turn.batch_items.push_back(index);
      continue;
    }
    std::vector<std::string> words = {"cat-file", "blob", "HEAD:" + rel};
    auto showing = run_git(std::move(words));
    std::optional<std::string> shown = co_await std::move(showing);
    turn.committed.emplace_back(index, shown ? TurnFiles::Committed{true, std::move(shown)} : TurnFiles::Committed{});
  }
  if (batch_paths.empty()) co_return;
  std::string requests;
  for (const auto& path : batch_paths) requests += "HEAD:" + path + "\n";
  std::vector<std::string> words = {"cat-file", "--batch"};
  auto reading = run_git(std::move(words), std::move(requests));
  turn.batch_output = co_await std::move(reading);
}

std::vector<FileChange> ChangeTracker::finish_changes(TurnFiles& turn) const {
  if (!turn.batch_items.empty()) {
    auto contents = turn.batch_output ? parse_cat_file_batch(*turn.batch_output, turn.batch_items.size())
                                      : std::nullopt;
    turn.batch_output.reset();
    for (std::size_t i = 0; i < turn.batch_items.size(); ++i) {
      turn.committed.emplace_back(turn.batch_items[i], contents ? TurnFiles::Committed{true, std::move((*contents)[i])}
                                                                : TurnFiles::Committed{});
    }
  }
  for (auto& [index, head] : turn.committed) {
    auto& item = turn.pending[index];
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
      if (turn.ignore_rules_changed) {
        auto born = creation_time_ns(join_repo_path(*top_, change.repo_path));
        born_before = !born || *born < turn_started_ns_;
      }
      change.revert = born_before ? RevertAction::keep : RevertAction::remove;
    } else {
      change.revert = RevertAction::keep;
    }
  }

  std::vector<FileChange> changes;
  changes.reserve(turn.pending.size());
  for (auto& item : turn.pending) {
    if (item.prior) item.change.old_text = shown_text(*item.prior, item.change.binary);
    changes.push_back(std::move(item.change));
  }
  return changes;
}

async::Task<void> ChangeTracker::restore_from_head(const std::vector<std::string>& paths) const {
  const auto chunks = path_chunks(paths);
  for (auto chunk : chunks) {
    std::vector<std::string> words = {"restore", "--source=HEAD", "--staged", "--worktree", "--"};
    words.insert(words.end(), chunk.begin(), chunk.end());
    auto restoring = run_git(std::move(words));
    const std::optional<std::string> restored = co_await std::move(restoring);
    if (restored) continue;
    // One bad path fails the whole run; the others still get restored one by one.
    for (const auto& path : chunk) {
      std::vector<std::string> one = {"restore", "--source=HEAD", "--staged", "--worktree", "--", path};
      auto single = run_git(std::move(one));
      co_await std::move(single);
    }
  }
}

async::Task<void> ChangeTracker::revert_changes(const std::vector<FileChange>& changes, async::Share share) {
  auto guard = co_await mutex_.lock();
  if (!git_enabled() || changes.empty()) co_return;

  auto put_back = [this, &changes] { return put_back_files(changes); };
  RevertSteps steps = co_await async::run_blocking(std::move(share), std::move(put_back));
  auto restoring = restore_from_head(steps.from_head);
  co_await std::move(restoring);
  const auto chunks = path_chunks(steps.unstage);
  for (auto chunk : chunks) {
    std::vector<std::string> words = {"rm", "--cached", "--force", "--quiet", "--ignore-unmatch", "--"};
    words.insert(words.end(), chunk.begin(), chunk.end());
    auto unstaging = run_git(std::move(words));
    co_await std::move(unstaging);
  }
  if (steps.index_info.empty()) co_return;
  std::vector<std::string> words = {"update-index", "-z", "--index-info"};
  auto indexing = run_git(std::move(words), std::move(steps.index_info));
  co_await std::move(indexing);
}

// Writes back and removes what the changes say, in list order, and leaves
// what git restores to the caller.
ChangeTracker::RevertSteps ChangeTracker::put_back_files(const std::vector<FileChange>& changes) const {
  RevertSteps steps;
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
        if (change.staged_new) steps.unstage.push_back(change.repo_path);
        break;
      case RevertAction::from_head: steps.from_head.push_back(change.repo_path); continue;
    }
    if (change.prior_index_entry && change.prior_index_entry->empty()) {
      steps.unstage.push_back(change.repo_path);  // not in the index at the start
    } else if (change.prior_index_entry) {
      steps.index_info += *change.prior_index_entry + '\t' + change.repo_path + '\0';
    }
  }
  return steps;
}

async::Task<std::shared_ptr<ChangeTracker>> create_change_tracker(std::filesystem::path cwd, GitRunner git) {
  std::vector<std::string> probe = {"-C", cwd.native(), "rev-parse", "--show-toplevel"};
  auto probing = git(std::move(probe), std::string());
  std::optional<std::string> output = co_await std::move(probing);
  std::optional<std::filesystem::path> top;
  if (output) {
    std::string text = std::move(*output);
    if (text.ends_with('\n')) text.pop_back();
    if (!text.empty()) top = std::filesystem::path(text);
  }
  auto tracker = std::make_shared<ChangeTracker>(std::move(cwd), std::move(top), std::move(git));
  co_return tracker;
}

}  // namespace qv::tracking
