// Tracks what an agent's turn changes in a git work tree, and undoes it.
//
// One tracker per launch of a session, shared by the live session and its
// driver (each call is awaited; name it before the co_await):
//   launch:      auto tracker = co_await create_change_tracker(cwd);
//   turn start:  co_await tracker->snapshot_dirty_files(Share::daemon());
//   turn end:    auto changes = co_await tracker->collect_turn_changes(Share::daemon());
//                for (auto& event : diff_events(session_id, changes)) record_and_send(event);
//                replace the session's turn-changes list with `changes`;
//   reject:      take the whole list out of the slot (leaving it empty) and,
//                when it is not empty, co_await tracker->revert_changes(list, sender's share).
// git runs as a child awaited on the caller's executor, holding no thread
// however long it takes; file reads and writes go to the blocking pool as
// the given share's work. Calls on one tracker wait for one another (an
// awaitable lock, first come first served), so no further lock is needed
// around it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/blocking.h"
#include "async/mutex.h"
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
  async::Task<void> snapshot_dirty_files(async::Share share);

  // What changed since the snapshot: files with unstaged changes, then staged
  // ones, then untracked ones, then files that were dirty at the snapshot and
  // that git no longer lists. Never fails; empty when nothing changed or
  // nothing could be learnt.
  async::Task<std::vector<FileChange>> collect_turn_changes(async::Share share);

  // Puts each file of `changes` back as it was when the turn started. Failures
  // are skipped; a path that existed at the turn's start is never removed.
  // `changes` must outlive the call.
  async::Task<void> revert_changes(const std::vector<FileChange>& changes, async::Share share);

 private:
  struct BaselineEntry {
    FileState state;
    std::optional<std::string> index_entry;  // "mode oid", "" when not in the index, nullopt: unknown
  };
  struct TurnFiles;
  struct RevertSteps;

  async::Task<std::optional<std::string>> run_git(std::vector<std::string> words, std::string input = {}) const;
  void read_baseline(const std::string& status);
  async::Task<void> record_index_entries();
  TurnFiles compare_with_baseline(const std::string& status) const;
  async::Task<void> look_up_committed(TurnFiles& turn) const;
  std::vector<FileChange> finish_changes(TurnFiles& turn) const;
  async::Task<std::optional<std::vector<std::optional<std::string>>>> committed_contents(
      const std::vector<std::string>& paths) const;
  RevertSteps put_back_files(const std::vector<FileChange>& changes) const;
  async::Task<void> restore_from_head(const std::vector<std::string>& paths) const;

  const std::filesystem::path cwd_;
  const std::optional<std::filesystem::path> top_;
  const GitRunner git_;

  async::AsyncMutex mutex_;
  std::map<std::string, BaselineEntry> baseline_;  // key: the path as git printed it
  std::int64_t turn_started_ns_ = 0;
};

// Probes `cwd` with git; a folder outside a work tree, or no git on PATH,
// gives a tracker with tracking disabled that never runs git again. Only
// git runs: nothing of it occupies a thread.
async::Task<std::shared_ptr<ChangeTracker>> create_change_tracker(std::filesystem::path cwd,
                                                                   GitRunner git = system_git());

}  // namespace qv::tracking
