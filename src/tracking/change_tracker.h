// Tracks what an agent's turn changes in a git work tree, and undoes it.
//
// One tracker per launch of a session, shared by the live session and its
// driver:
//   launch:      auto tracker = create_change_tracker(cwd);
//   turn start:  tracker->snapshot_dirty_files();
//   turn end:    auto changes = tracker->collect_turn_changes();
//                for (auto& event : diff_events(session_id, changes)) record_and_send(event);
//                replace the session's turn-changes list with `changes`;
//   reject:      take the whole list out of the slot (leaving it empty) and,
//                when it is not empty, tracker->revert_changes(list).
// Every call blocks on git runs and file reads: run them on the blocking pool.
// Calls on one tracker are serialised by its own mutex, so no further lock is
// needed around it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracking/file_change.h"
#include "tracking/git_runner.h"
#include "tracking/worktree_file.h"

namespace qv::tracking {

class ChangeTracker {
 public:
  // `top` is the top folder of the work tree holding `cwd`; nullopt disables tracking.
  ChangeTracker(std::filesystem::path cwd, std::optional<std::filesystem::path> top, GitRunner git);

  ChangeTracker(const ChangeTracker&) = delete;
  ChangeTracker& operator=(const ChangeTracker&) = delete;

  const std::filesystem::path& cwd() const { return cwd_; }
  bool git_enabled() const { return top_.has_value(); }
  // The work tree's top folder; git's paths are relative to it.
  const std::optional<std::filesystem::path>& top() const { return top_; }

  // Records the content of every file git reports as changed or untracked,
  // replacing the previous turn's record.
  void snapshot_dirty_files();

  // What changed since the snapshot: files with unstaged changes, then staged
  // ones, then untracked ones, then files that were dirty at the snapshot and
  // that git no longer lists. Never fails; empty when nothing changed or
  // nothing could be learnt.
  std::vector<FileChange> collect_turn_changes();

  // Puts each file of `changes` back as it was when the turn started. Failures
  // are skipped; a path that existed at the turn's start is never removed.
  void revert_changes(const std::vector<FileChange>& changes);

 private:
  struct BaselineEntry {
    FileState state;
    std::optional<std::string> index_entry;  // "mode oid", "" when not in the index, nullopt: unknown
  };

  std::optional<std::string> run_git(std::vector<std::string> words, std::string_view input = {}) const;
  void record_index_entries();
  std::optional<std::vector<std::optional<std::string>>> committed_contents(const std::vector<std::string>& paths) const;
  void restore_from_head(const std::vector<std::string>& paths) const;

  const std::filesystem::path cwd_;
  const std::optional<std::filesystem::path> top_;
  const GitRunner git_;

  std::mutex mutex_;
  std::map<std::string, BaselineEntry> baseline_;  // key: the path as git printed it
  std::int64_t turn_started_ns_ = 0;
};

// Probes `cwd` with git; a folder outside a work tree, or no git on PATH,
// gives a tracker with tracking disabled that never runs git again.
std::shared_ptr<ChangeTracker> create_change_tracker(const std::filesystem::path& cwd, GitRunner git = system_git());

}  // namespace qv::tracking
