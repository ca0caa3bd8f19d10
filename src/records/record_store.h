// The daemon's store of every session it has known: one metadata file and
// one append-only event log per session, described by an in-memory map.
//
// The map keeps every session's description, in compact form, how far its
// log goes and where in it each turn begins. A page of a stored session's
// history is read from the log, the turns it returns and no others; a whole
// history is read back only for a session that goes on. What is held of the
// events besides (the blocks a page read parsed, a whole history after a
// write or a full read) is bounded in total, the least recently used let go
// first, and let go as well once unused for a while (drop_unused_events);
// the events a failed write left off the log are held until a write gets
// them there. A daemon that keeps months of sessions thus pays in memory for
// where their turns begin, and a budget for what is read.
//
// Persists, deletes and log reads of one session are serialised by a
// per-session lane so their appends cannot interleave. The lane is an
// awaitable lock, and the file work of the awaitable operations runs on the
// blocking pool, so a session waiting for another's write holds no runtime
// thread. The blocking forms are for code outside the runtime (tools, tests,
// the blocking pool). The map lock is an ordinary mutex, never held across
// file input or output.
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
#include "core/fd.h"
#include "json/json.h"
#include "records/held_events.h"
#include "records/history.h"
#include "records/log_index.h"
#include "records/stored_history.h"

namespace qv::records {

struct LogPrefix;

// What get and list hand out: copies, never references into the store.
struct SessionRecord {
  std::vector<json::Json> events;  // the whole history; position = event_index
  std::optional<std::string> acp_session_id;
  json::Json session;  // the session description
};

// A session's description as the store keeps it: its compact text, read
// back when asked for; a value the reader would refuse (nested too deep)
// stays a value. A listing can write the text out as it is, and order and
// place it by the keys taken from it when it was kept.
struct KeptDescription {
  std::string text;
  std::optional<json::Json> value;
  int64_t updated_at = 0;         // as the listings' order reads it
  std::optional<std::string> id;  // the text members "id" and "cwd"
  std::optional<std::string> cwd;
  // The text names a "live_preview" member somewhere: a listing that adds
  // the session's own writes it from its value instead.
  bool names_live_preview = false;

  // `checked`: the text is known to read back.
  static std::shared_ptr<const KeptDescription> of(json::Json session, bool checked);
  json::Json read() const;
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
  // persist already on its way. The store holds `events` as its copy.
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
    out_of_step,  // the store does not hold exactly `first_index` events, or no longer
                  // has the earlier ones a log cut from outside needs: nothing changed
  };

  // The cheap form of a persist for a history that only grows: `events` are
  // the session's events from index `first_index` on. They are added to the
  // stored record and appended to its log, and the metadata file is
  // replaced; the events before them are neither handed over nor read.
  // Applies only while the store's record of the session has exactly
  // `first_index` events (0 when there is none); otherwise the caller
  // persists the whole history instead.
  async::Task<AppendResult> append_session_record(json::Json session, uint64_t first_index,
                                                  std::vector<json::Json> events,
                                                  std::optional<std::string> acp_session_id,
                                                  const std::atomic<bool>* wanted = nullptr);

  // The record with its whole history; events the store does not hold are
  // read back from the session's log, and held for a while. Blocking: from
  // a runtime thread use read_session_record.
  std::optional<SessionRecord> get_session_record(std::string_view id) const;
  // The same, with the log read on the blocking pool.
  async::Task<std::optional<SessionRecord>> read_session_record(std::string id) const;

  // The session's description alone; never reads a log.
  std::optional<json::Json> get_session_description(std::string_view id) const;
  bool has_session_record(std::string_view id) const;

  // A page, the turn around an event and a turn's detail entries of a
  // stored session, each exactly as the whole history gives them coalesced
  // (and thinned: build_history_page, slice_turn_history, turn_details),
  // read from the log lines of the turns they return; none when the store
  // holds no such session. The log is read on the blocking pool.
  async::Task<std::optional<HistoryPage>> read_history_page(std::string id, bool thin,
                                                            std::optional<std::int64_t> before,
                                                            std::uint64_t limit) const;
  async::Task<std::optional<TurnRead>> read_history_turn(std::string id, std::uint64_t event_index) const;
  async::Task<std::optional<TurnDetails>> read_turn_details(std::string id, std::uint64_t turn_start) const;

  // Every stored session's description, in no particular order, each the
  // caller's own: the listing for those that need no history. The map lock
  // is held only to take the compact forms; they are read after.
  std::vector<std::unique_ptr<json::Json>> list_session_descriptions() const;
  // The same, as kept: for a listing that writes them out without reading them.
  std::vector<std::shared_ptr<const KeptDescription>> list_kept_descriptions() const;

  // Removes the record and its two files once the session's lane is free;
  // true when the store held it.
  async::Task<std::expected<bool, std::string>> delete_session_record(std::string id);
  std::expected<bool, std::string> delete_session_record_blocking(std::string_view id);

  // How many leading events are known to be in the session's log (tests, load).
  uint64_t persisted_events(std::string_view id) const;

  // Whether the store holds any of the session's events besides those a
  // failed write left off its log (tests).
  bool holds_events(std::string_view id) const;

  // Lets go of the events of every session neither read nor written for
  // `unused` (a failed write's events that the log lacks stay); the number
  // of sessions whose events went.
  std::size_t drop_unused_events(std::chrono::steady_clock::duration unused);

  // What the store holds of events, as held_events.h counts it: in the log
  // bytes they stand for, within the budget.
  static constexpr std::uint64_t kHoldBudget = 2 * 1024 * 1024;
  void set_hold_budget(std::uint64_t bytes);
  std::uint64_t held_bytes() const;

  // How many sessions the store keeps a lane for (tests).
  std::size_t lane_count() const;

  // Test seam for the order of a persist and a delete of one session:
  // `persist_checked` runs inside an awaitable persist right after it found
  // its flag set (wherever that check is made), before anything is written;
  // `delete_waits` runs when an awaitable delete is about to wait for the lane.
  // `clock` stands in for the steady clock of the failure log's rate and of
  // the time a session's events were last used. `events_parsed` hears of
  // every read of a session's log lines, with how many events it built.
  struct TestHooks {
    std::function<async::Task<void>(std::string id)> persist_checked;
    std::function<void(std::string id)> delete_waits;
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::function<void(const std::string& id, std::uint64_t events)> events_parsed;
  };

  // A failed write is logged (WARN "failed to persist session record") the
  // first time, then at most once in this long, with the number of failures
  // that were not logged in between (`unlogged_failures`): a full disk under
  // a running turn would otherwise log every write.
  static constexpr std::chrono::seconds kFailureLogInterval{60};
  void set_test_hooks(TestHooks hooks) { hooks_ = std::move(hooks); }

  // Where a session's log stands: the lines the store knows are in it.
  struct LogExtent {
    uint64_t lines = 0;      // events persisted, one line each from the log's start
    uint64_t end = 0;        // byte offset just past the last of those lines
    bool open_tail = false;  // that last line lacks its line feed
  };

  // Load only: installs a recovered record. `log` describes the log
  // "log-<key>.jsonl", and `index` where its turns begin, when known;
  // `unlogged` are the record's events after those of that log (all of
  // them when it does not hold this record's events).
  void install_loaded(std::string key, json::Json session, std::optional<std::string> acp_session_id,
                      LogExtent log, std::optional<LogIndex> index, std::vector<json::Json> unlogged);

 private:
  using Clock = std::chrono::steady_clock;

  using Description = KeptDescription;

  // A record as kept; the description is replaced whole, never changed.
  // A whole history it holds is in `held_`: readers copy it outside the map
  // lock from a reference taken under it; a write adds to it in place only
  // while no reader has one.
  struct StoredRecord {
    std::shared_ptr<const Description> description;
    std::optional<std::string> acp_session_id;
    uint64_t events = 0;                // how many the session has: the log's lines and `unlogged`
    std::vector<json::Json> unlogged;   // the last ones, which the log lacks after a failed write
  };

  // The store's knowledge of one session's log bytes; touched only under `mutex`.
  struct Lane {
    async::AsyncMutex mutex;
    LogExtent log;
    // Where the turns of the log's lines begin, kept in step with the
    // store's own appends; none when it has to be read again.
    std::optional<LogIndex> index;
    // Changes whenever the lines may no longer be those the index and the
    // blocks held under it describe.
    uint64_t generation = 0;

    void restart(LogExtent at) {
      log = at;
      index.reset();
      ++generation;
    }
  };

  // A session's log opened for reading, as it stood when opened.
  struct OpenLog {
    core::UniqueFd fd;
    std::optional<LogStamp> stamp;
  };
  using Released = HeldEvents::Released;
  using HistoryQuery = std::function<bool(IndexedHistory&)>;

  // The events a write needs from the first index it writes, or none when
  // they are no longer at hand.
  using TailFrom = std::function<std::optional<std::span<const json::Json>>(size_t first)>;
  struct WriteFailure;

  Clock::time_point now() const;
  // Steps 2 and 3 of a persist: the session object as stored, and its id;
  // nullopt when the session is not stored at all.
  static std::optional<std::string> prepare_session(json::Json& session);
  std::shared_ptr<Lane> lane_for(const std::string& id);
  // A persist's look at its flag, followed by the test seam.
  async::Task<bool> check_wanted(const std::atomic<bool>* wanted, const std::string& id);
  // nullptr when the store never held a lane for the id.
  std::shared_ptr<Lane> existing_lane(const std::string& id) const;
  // Appends the events after the log's lines, as `tail_from` gives them,
  // and carries the lane's index along when it describes the log.
  static std::expected<void, WriteFailure> append_log(const std::filesystem::path& path, const TailFrom& tail_from,
                                                      Lane& lane);
  // With the lane held: the log brought to `total` events, then the metadata file.
  std::expected<void, WriteFailure> write_files(Lane& lane, const std::string& id, const json::Json& session,
                                                size_t total, const TailFrom& tail_from,
                                                const std::optional<std::string>& acp_session_id);
  // Writes the record; from_first_line rewrites the log from its start.
  async::Task<void> write_session_record(json::Json session, std::vector<json::Json> events,
                                         std::optional<std::string> acp_session_id, const std::atomic<bool>* wanted,
                                         bool from_first_line);
  // With the lane held: the files, then the in-memory record.
  void write_record(Lane& lane, const std::string& id, json::Json session, std::vector<json::Json> events,
                    std::optional<std::string> acp_session_id);
  AppendResult append_record(Lane& lane, const std::string& id, json::Json session, uint64_t first_index,
                             std::vector<json::Json> events, std::optional<std::string> acp_session_id);
  // The record when it needs no log read; otherwise none, with `found` telling whether it exists.
  std::optional<SessionRecord> copy_without_reading(const std::string& id, bool& found) const;
  // With the lane held: the record, its events read from the log when not held.
  std::optional<SessionRecord> read_record(Lane& lane, const std::string& id) const;
  OpenLog open_log(const std::string& id, const LogExtent& log) const;
  // With the lane held: the events of the log's lines, as far as it still
  // has them; a log that lost some since is trusted as far as it goes.
  std::vector<json::Json> read_logged_events(Lane& lane, const std::string& id, const OpenLog& file,
                                             Released& released) const;
  // With the lane held: makes the lane's index describe the log as opened.
  void ensure_index(Lane& lane, const std::string& id, const OpenLog& file, Released& released) const;
  // With the lane held: the coalesced events of blocks [first, end) of
  // `index`, the log's part read from `file`; none when the lines read are
  // not those the index describes.
  std::optional<std::vector<json::Json>> read_blocks(Lane& lane, const std::string& id, const OpenLog& file,
                                                     const LogIndex& index, const std::vector<json::Json>& unlogged,
                                                     size_t first, size_t end, Released& released) const;
  // Runs the query over the session's history, under its lane; false when
  // the store holds no such session.
  async::Task<bool> query_history(std::string id, HistoryQuery query) const;
  // The query's answer, none when the store holds no such session.
  template <class T, class Op>
  async::Task<std::optional<T>> ask_history(std::string id, Op op) const;
  bool query_history_blocking(Lane& lane, const std::string& id, const HistoryQuery& query) const;
  // With the lane held: a log found to hold fewer of its lines than the
  // store wrote, changed from outside: trusted as a load would trust it,
  // the record goes on after what is left.
  void trust_shorter_log(Lane& lane, const std::string& id, const LogPrefix& left, Released& released) const;
  // With the lane held: forgets the lane when nothing else has it.
  void forget_lane(const std::string& id, const Lane* lane);
  // With the lane held (when there is one): removes the record's files,
  // then forgets the log and the record. Files that cannot be removed leave
  // the record as it was, and say why.
  std::expected<bool, std::string> remove_record(Lane* lane, const std::string& id);
  std::expected<void, std::string> remove_record_files(const std::string& id) const;
  // Logs a failed write, or counts it when one was logged within the interval.
  void note_write_failure(const std::string& id, const std::string& error);

  std::filesystem::path sessions_dir_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, StoredRecord> records_;
  // A cache of the logs, under `mutex_`: reading and writing fill it.
  mutable HeldEvents held_{kHoldBudget};
  std::unordered_map<std::string, std::shared_ptr<Lane>> lanes_;
  TestHooks hooks_;
  // The failure log's rate; under their own lock, never held across file work.
  std::mutex failure_log_mutex_;
  std::optional<std::chrono::steady_clock::time_point> failure_logged_at_;
  std::uint64_t unlogged_failures_ = 0;
};

}  // namespace qv::records
