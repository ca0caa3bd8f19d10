// The daemon's store of every session it has known: one metadata file and
// one append-only event log per session, mirrored by an in-memory map.
//
// A plain synchronous store: every operation runs to completion on the
// calling thread with blocking file input and output. The map lock is never
// held across file input or output; persists and deletes of one session are
// serialised by a per-session lane so their appends cannot interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"

namespace qv::records {

// What get and list hand out: copies, never references into the store.
struct SessionRecord {
  std::vector<json::Json> events;  // the whole history; position = event_index
  std::optional<std::string> acp_session_id;
  json::Json session;  // the session description
};

class SessionRecordStore {
 public:
  explicit SessionRecordStore(std::filesystem::path sessions_dir);
  SessionRecordStore(const SessionRecordStore&) = delete;
  SessionRecordStore& operator=(const SessionRecordStore&) = delete;

  const std::filesystem::path& sessions_dir() const { return sessions_dir_; }

  // Appends the events after those already in the log, then replaces the
  // metadata file; the in-memory record is replaced even when the disk write
  // fails (logged as WARN "failed to persist session record"). A session that
  // is not an object or has no text `id` changes nothing. With `wanted`, the
  // write happens only while that flag is set, checked under the session's
  // lane: a delete that clears the flag first can never be undone by a
  // persist already on its way.
  void persist_session_record(json::Json session, const std::vector<json::Json>& events,
                              std::optional<std::string> acp_session_id,
                              const std::atomic<bool>* wanted = nullptr);

  std::optional<SessionRecord> get_session_record(std::string_view id) const;

  // Newest first by the session's `updated_at`; equal keys keep map order.
  std::vector<SessionRecord> list_session_records() const;

  // Removes the record and its two files; true when the store held it.
  bool delete_session_record(std::string_view id);

  // How many leading events are known to be in the session's log (tests, load).
  uint64_t persisted_events(std::string_view id) const;

  // Load only: installs a recovered record. `line_ends` describe the log
  // "log-<key>.jsonl" (empty when that log does not hold these events).
  void install_loaded(std::string key, SessionRecord record, std::vector<uint64_t> line_ends, bool open_tail);

 private:
  // The store's knowledge of one session's log bytes; touched only under `mutex`.
  struct Lane {
    std::mutex mutex;
    std::vector<uint64_t> line_ends;  // end offset of each persisted line; size = persisted events
    bool open_tail = false;           // the last persisted line lacks its line feed
  };

  std::shared_ptr<Lane> lane_for(const std::string& id);

  std::filesystem::path sessions_dir_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SessionRecord> records_;
  std::unordered_map<std::string, std::shared_ptr<Lane>> lanes_;
};

}  // namespace qv::records
