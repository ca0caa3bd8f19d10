// One file changed by a turn, as shown to clients and as needed to undo it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace qv::tracking {

enum class ChangeKind { modified, added, deleted };

std::string_view to_string(ChangeKind kind);

// How a reject puts the file back to its state at the start of the turn.
enum class RevertAction {
  keep,         // the earlier state is unknown (unreadable or too large): leave the file alone
  write_bytes,  // write `prior_bytes` back (the file was already changed before the turn)
  from_head,    // the file was clean: restore work tree and index from HEAD through git
  remove,       // the file did not exist at the start of the turn
};

struct FileChange {
  std::string path;                     // full path as text (invalid UTF-8 replaced)
  std::optional<std::string> old_text;  // before the turn; absent when unknown, missing or binary
  std::optional<std::string> new_text;  // after the turn; absent when deleted, unreadable or binary
  bool binary = false;                  // either side holds a NUL in its first 8192 bytes or is too large
  ChangeKind kind = ChangeKind::modified;

  // Undo data, never sent to clients.
  std::string repo_path;  // as git printed it, relative to the top of the work tree
  RevertAction revert = RevertAction::keep;
  std::string prior_bytes;                             // for write_bytes
  std::optional<std::filesystem::perms> prior_perms;   // for write_bytes
  std::optional<std::string> prior_index_entry;        // dirty files: "mode oid", "" when not in the index
  bool staged_new = false;                             // remove: the index holds the new file
};

// {"t": "diff", "session_id", "path", "old", "new"}; an absent text is "".
json::Json diff_event(std::string_view session_id, const FileChange& change);

// The "diff" events of a turn: one per change that is not binary, in list order.
std::vector<json::Json> diff_events(std::string_view session_id, const std::vector<FileChange>& changes);

}  // namespace qv::tracking
