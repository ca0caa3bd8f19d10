// The daemon's store of every session it has known: one metadata file and
// one append-only event log per session, mirrored by an in-memory map.
//
// Persists and deletes of one session are serialised by a per-session lane
// so their appends cannot interleave. The lane is an awaitable lock, and the
// file work of the awaitable operations runs on the blocking pool, so a
// session waiting for another's write holds no runtime thread. The blocking
// forms are for code outside the runtime (tools, tests, the blocking pool).
// The map lock is an ordinary mutex, never held across file input or output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/asio.h"
#include "async/mutex.h"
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
  // persist already on its way. The store keeps `events` as its copy.
  async::Task<void> persist_session_record(json::Json session, std::vector<json::Json> events,
                                           std::optional<std::string> acp_session_id,
                                           const std::atomic<bool>* wanted = nullptr);
  void persist_session_record_blocking(json::Json session, std::vector<json::Json> events,
                                       std::optional<std::string> acp_session_id,
                                       const std::atomic<bool>* wanted = nullptr);

  // A persist of a history that replaces whatever the store held of the
  // session (another writer's): the log is written again from its first
  // line, so that no line of the other history stays in it.
  async::Task<void> replace_session_record(json::Json session, std::vector<json::Json> events,
                                           std::optional<std::string> acp_session_id,
                                           const std::atomic<bool>* wanted = nullptr);

  // What an append did.
  enum class AppendResult {
    written,      // the record holds the events (the disk may lag after a failure, logged)
    unwanted,     // nothing to store: no object with a text id, or `wanted` is clear
    out_of_step,  // the store does not hold exactly `first_index` events: nothing changed
  };

  // The cheap form of a persist for a history that only grows: `events` are
  // the session's events from index `first_index` on. They are added to the
  // stored record and appended to its log, and the metadata file is
  // replaced; the events before them are neither handed over nor copied.
  // Applies only while the store holds exactly `first_index` events of the
  // session (0 when it holds no record); otherwise the caller persists the
  // whole history instead.
  async::Task<AppendResult> append_session_record(json::Json session, uint64_t first_index,
                                                  std::vector<json::Json> events,
                                                  std::optional<std::string> acp_session_id,
                                                  const std::atomic<bool>* wanted = nullptr);

  std::optional<SessionRecord> get_session_record(std::string_view id) const;

  // Every stored session's description, in no particular order: the listing
  // for those that need no history. The descriptions are shared, never
  // changed, so the map lock is held only to copy pointers.
  std::vector<std::shared_ptr<const json::Json>> list_session_descriptions() const;

  // Removes the record and its two files once the session's lane is free;
  // true when the store held it.
  async::Task<bool> delete_session_record(std::string id);
  bool delete_session_record_blocking(std::string_view id);

  // How many leading events are known to be in the session's log (tests, load).
  uint64_t persisted_events(std::string_view id) const;

  // Test seam for the order of a persist and a delete of one session:
  // `persist_checked` runs inside an awaitable persist right after it found
  // its flag set (wherever that check is made), before anything is written;
  // `delete_waits` runs when an awaitable delete is about to wait for the lane.
  // `clock` stands in for the steady clock of the failure log's rate.
  struct TestHooks {
    std::function<async::Task<void>(std::string id)> persist_checked;
    std::function<void(std::string id)> delete_waits;
    std::function<std::chrono::steady_clock::time_point()> clock;
  };

  // A failed write is logged (WARN "failed to persist session record") the
  // first time, then at most once in this long, with the number of failures
  // that were not logged in between (`unlogged_failures`): a full disk under
  // a running turn would otherwise log every write.
  static constexpr std::chrono::seconds kFailureLogInterval{60};
  void set_test_hooks(TestHooks hooks) { hooks_ = std::move(hooks); }

  // The events a log write needs, from the first index it writes.
  using TailFrom = std::function<std::span<const json::Json>(size_t first)>;

  // Load only: installs a recovered record. `line_ends` describe the log
  // "log-<key>.jsonl" (empty when that log does not hold these events).
  void install_loaded(std::string key, SessionRecord record, std::vector<uint64_t> line_ends, bool open_tail);

 private:
  // Writes the record; from_first_line rewrites the log from its start.
  async::Task<void> write_session_record(json::Json session, std::vector<json::Json> events,
                                         std::optional<std::string> acp_session_id, const std::atomic<bool>* wanted,
                                         bool from_first_line);
  // A record as kept: the description shared with listings, replaced whole.
  struct StoredRecord {
    std::vector<json::Json> events;
    std::optional<std::string> acp_session_id;
    std::shared_ptr<const json::Json> session;
  };

  // The store's knowledge of one session's log bytes; touched only under `mutex`.
  struct Lane {
    async::AsyncMutex mutex;
    std::vector<uint64_t> line_ends;  // end offset of each persisted line; size = persisted events
    bool open_tail = false;           // the last persisted line lacks its line feed
  };

  // Steps 2 and 3 of a persist: the session object as stored, and its id;
  // nullopt when the session is not stored at all.
  static std::optional<std::string> prepare_session(json::Json& session);
  std::shared_ptr<Lane> lane_for(const std::string& id);
  // A persist's look at its flag, followed by the test seam.
  async::Task<bool> check_wanted(const std::atomic<bool>* wanted, const std::string& id);
  // nullptr when the store never held a lane for the id.
  std::shared_ptr<Lane> existing_lane(const std::string& id) const;
  // With the lane held: the log brought to `total` events, then the metadata file.
  std::expected<void, std::string> write_files(Lane& lane, const std::string& id, const json::Json& session,
                                               size_t total, const TailFrom& tail_from,
                                               const std::optional<std::string>& acp_session_id);
  // With the lane held: the files, then the in-memory record.
  void write_record(Lane& lane, const std::string& id, json::Json session, std::vector<json::Json> events,
                    std::optional<std::string> acp_session_id);
  AppendResult append_record(Lane& lane, const std::string& id, json::Json session, uint64_t first_index,
                             std::vector<json::Json> events, std::optional<std::string> acp_session_id);
  // With the lane held (when there is one): forgets the log and removes the record and its files.
  bool remove_record(Lane* lane, const std::string& id);
  // Logs a failed write, or counts it when one was logged within the interval.
  void note_write_failure(const std::string& id, const std::string& error);

  std::filesystem::path sessions_dir_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, StoredRecord> records_;
  std::unordered_map<std::string, std::shared_ptr<Lane>> lanes_;
  TestHooks hooks_;
  // The failure log's rate; under their own lock, never held across file work.
  std::mutex failure_log_mutex_;
  std::optional<std::chrono::steady_clock::time_point> failure_logged_at_;
  std::uint64_t unlogged_failures_ = 0;
};

}  // namespace qv::records
