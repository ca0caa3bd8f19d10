#include "records/record_store.h"

#include <cerrno>
#include <expected>
#include <iterator>
#include <span>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "async/blocking.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/log.h"
#include "core/time.h"
#include "records/file_names.h"
#include "records/record_files.h"

namespace qv::records {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillvane::session_records";

std::unexpected<std::string> os_failure(const fs::path& path, int err = errno) {
  return std::unexpected(path.string() + ": " + std::error_code(err, std::generic_category()).message());
}


using TailFrom = SessionRecordStore::TailFrom;

bool pwrite_all(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Appends the events that follow those already persisted, as `tail_from`
// gives them from the first index to write (0 when the log has to start
// over). Lines already persisted are kept; whatever follows them on disk (a
// torn line, lines of a failed append, lines the history no longer has) is
// cut off before new lines are written, so a later load never meets a
// repeated or broken index in the middle of the log. `line_ends`/`open_tail`
// describe the log and are updated as it changes.
std::expected<void, std::string> append_log(const fs::path& path, const TailFrom& tail_from,
                                            std::vector<uint64_t>& line_ends, bool& open_tail) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return os_failure(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure(path);
  uint64_t base = line_ends.empty() ? 0 : line_ends.back();
  if (static_cast<uint64_t>(st.st_size) < base) {
    // Shorter than what was written: replaced or cut from outside. Start over.
    line_ends.clear();
    open_tail = false;
    base = 0;
  }
  if (static_cast<uint64_t>(st.st_size) != base && ::ftruncate(fd.get(), static_cast<off_t>(base)) != 0) {
    return os_failure(path);
  }

  const size_t first = line_ends.size();
  const std::span<const json::Json> tail = tail_from(first);
  if (tail.empty()) return {};
  const int64_t ts = static_cast<int64_t>(core::now_unix_millis());
  std::string buf;
  std::vector<uint64_t> ends;
  ends.reserve(tail.size());
  if (open_tail && first > 0) buf.push_back('\n');
  for (size_t i = 0; i < tail.size(); ++i) {
    append_log_line(buf, first + i, ts, tail[i]);
    ends.push_back(base + buf.size());
  }
  if (!pwrite_all(fd.get(), buf, static_cast<off_t>(base)) || ::fsync(fd.get()) != 0) {
    const int err = errno;
    // Leave no partial batch behind for the next append to build on.
    if (::ftruncate(fd.get(), static_cast<off_t>(base)) == 0) (void)::fsync(fd.get());
    return os_failure(path, err);
  }
  if (fd.close() != 0) return os_failure(path);
  // The lines are durable; from here the count advances whatever the metadata does.
  if (open_tail && first > 0) line_ends.back() += 1;
  open_tail = false;
  line_ends.insert(line_ends.end(), ends.begin(), ends.end());
  return {};
}

// Forgets the persisted lines from `count` on. The kept lines all end in a
// line feed, since a later line followed each of them; the log itself is
// not touched until something is appended again, so a shorter history never
// destroys lines by itself.
void forget_lines_from(size_t count, std::vector<uint64_t>& line_ends, bool& open_tail) {
  if (count >= line_ends.size()) return;
  line_ends.resize(count);
  open_tail = false;
}

}  // namespace

SessionRecordStore::SessionRecordStore(fs::path sessions_dir) : sessions_dir_(std::move(sessions_dir)) {}

std::optional<std::string> SessionRecordStore::prepare_session(json::Json& session) {
  if (!session.is_object()) return std::nullopt;
  session["waiting"] = false;
  session["attached"] = false;
  session.erase("waiting_started_at");
  auto id_it = session.find("id");
  if (id_it == session.end() || !id_it->is_string()) return std::nullopt;
  return id_it->get<std::string>();
}

std::shared_ptr<SessionRecordStore::Lane> SessionRecordStore::lane_for(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto& lane = lanes_[id];
  if (!lane) lane = std::make_shared<Lane>();
  return lane;
}

std::shared_ptr<SessionRecordStore::Lane> SessionRecordStore::existing_lane(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(id);
  return it == lanes_.end() ? nullptr : it->second;
}

std::expected<void, std::string> SessionRecordStore::write_files(Lane& lane, const std::string& id,
                                                                const json::Json& session, size_t total,
                                                                const TailFrom& tail_from,
                                                                const std::optional<std::string>& acp_session_id) {
  auto log_path = session_log_path(sessions_dir_, id);
  auto meta_path = session_meta_path(sessions_dir_, id);
  if (!log_path || !meta_path) return std::unexpected("invalid session id for filesystem storage: " + id);
  // An empty folder name (the variable set to "") means the current directory.
  if (!sessions_dir_.empty()) {
    if (auto made = core::create_private_dir(sessions_dir_); !made) return std::unexpected(made.error().message());
  }
  forget_lines_from(total, lane.line_ends, lane.open_tail);
  if (lane.line_ends.size() < total) {
    if (auto appended = append_log(*log_path, tail_from, lane.line_ends, lane.open_tail); !appended) return appended;
  }
  SessionMetaFile meta;
  meta.session = session;
  meta.acp_session_id = acp_session_id;
  meta.log.last_event_index = static_cast<int64_t>(total) - 1;
  meta.log.log_file = session_log_file_name(id);
  if (auto written = core::atomic_write(*meta_path, format_meta_file(meta)); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

void SessionRecordStore::write_record(Lane& lane, const std::string& id, json::Json session,
                                      std::vector<json::Json> events, std::optional<std::string> acp_session_id) {
  const TailFrom tail_from = [&events](size_t first) { return std::span<const json::Json>(events).subspan(first); };
  if (auto written = write_files(lane, id, session, events.size(), tail_from, acp_session_id); !written) {
    note_write_failure(id, written.error());
  }

  // The replaced record is released outside the map lock, which is held
  // only for the swap.
  StoredRecord record{std::move(events), std::move(acp_session_id),
                      std::make_shared<const json::Json>(std::move(session))};
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = records_.try_emplace(id);
    std::swap(it->second, record);
  }
}

SessionRecordStore::AppendResult SessionRecordStore::append_record(Lane& lane, const std::string& id,
                                                                   json::Json session, uint64_t first_index,
                                                                   std::vector<json::Json> events,
                                                                   std::optional<std::string> acp_session_id) {
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    const size_t held = it == records_.end() ? 0 : it->second.events.size();
    if (held != first_index) return AppendResult::out_of_step;
  }
  // Events of the record that are not in the log yet (an earlier write
  // failed, or the log was cut from outside) go before the new ones; usually
  // there are none. Only this lane changes the record's events.
  std::vector<json::Json> unlogged;
  const TailFrom tail_from = [&](size_t first) -> std::span<const json::Json> {
    if (first >= first_index) return std::span<const json::Json>(events).subspan(first - first_index);
    {
      std::lock_guard lock(mutex_);
      if (auto it = records_.find(id); it != records_.end() && first < it->second.events.size()) {
        unlogged.assign(it->second.events.begin() + static_cast<std::ptrdiff_t>(first), it->second.events.end());
      }
    }
    unlogged.insert(unlogged.end(), events.begin(), events.end());
    return unlogged;
  };
  const size_t total = first_index + events.size();
  if (auto written = write_files(lane, id, session, total, tail_from, acp_session_id); !written) {
    note_write_failure(id, written.error());
  }

  auto description = std::make_shared<const json::Json>(std::move(session));
  {
    std::lock_guard lock(mutex_);
    StoredRecord& record = records_[id];
    record.events.insert(record.events.end(), std::make_move_iterator(events.begin()),
                         std::make_move_iterator(events.end()));
    record.acp_session_id = std::move(acp_session_id);
    std::swap(record.session, description);
  }
  // The replaced description is released here, outside the map lock.
  return AppendResult::written;
}

async::Task<void> SessionRecordStore::persist_session_record(json::Json session, std::vector<json::Json> events,
                                                             std::optional<std::string> acp_session_id,
                                                             const std::atomic<bool>* wanted) {
  return write_session_record(std::move(session), std::move(events), std::move(acp_session_id), wanted, false);
}

async::Task<void> SessionRecordStore::replace_session_record(json::Json session, std::vector<json::Json> events,
                                                             std::optional<std::string> acp_session_id,
                                                             const std::atomic<bool>* wanted) {
  return write_session_record(std::move(session), std::move(events), std::move(acp_session_id), wanted, true);
}

async::Task<void> SessionRecordStore::write_session_record(json::Json session, std::vector<json::Json> events,
                                                           std::optional<std::string> acp_session_id,
                                                           const std::atomic<bool>* wanted, bool from_first_line) {
  std::optional<std::string> id = prepare_session(session);
  if (!id) co_return;
  std::shared_ptr<Lane> lane = lane_for(*id);
  auto lane_guard = co_await lane->mutex.lock();
  const bool still_wanted = co_await check_wanted(wanted, *id);
  if (!still_wanted) co_return;
  auto work = [&] {
    // A replaced history owns every line of the log.
    if (from_first_line) forget_lines_from(0, lane->line_ends, lane->open_tail);
    write_record(*lane, *id, std::move(session), std::move(events), std::move(acp_session_id));
  };
  co_await async::run_blocking(std::move(work));
}

void SessionRecordStore::note_write_failure(const std::string& id, const std::string& error) {
  const auto now = hooks_.clock ? hooks_.clock() : std::chrono::steady_clock::now();
  std::uint64_t unlogged = 0;
  {
    std::lock_guard lock(failure_log_mutex_);
    if (failure_logged_at_ && now - *failure_logged_at_ < kFailureLogInterval) {
      ++unlogged_failures_;
      return;
    }
    failure_logged_at_ = now;
    unlogged = std::exchange(unlogged_failures_, 0);
  }
  if (unlogged == 0) {
    core::log::warn(kTarget, "failed to persist session record", {{"error", error}, {"session_id", id}});
  } else {
    core::log::warn(kTarget, "failed to persist session record",
                    {{"error", error}, {"session_id", id}, {"unlogged_failures", unlogged}});
  }
}

async::Task<bool> SessionRecordStore::check_wanted(const std::atomic<bool>* wanted, const std::string& id) {
  if (wanted && !wanted->load()) co_return false;
  if (hooks_.persist_checked) co_await hooks_.persist_checked(id);
  co_return true;
}

async::Task<SessionRecordStore::AppendResult> SessionRecordStore::append_session_record(
    json::Json session, uint64_t first_index, std::vector<json::Json> events,
    std::optional<std::string> acp_session_id, const std::atomic<bool>* wanted) {
  std::optional<std::string> id = prepare_session(session);
  if (!id) co_return AppendResult::unwanted;
  std::shared_ptr<Lane> lane = lane_for(*id);
  auto lane_guard = co_await lane->mutex.lock();
  const bool still_wanted = co_await check_wanted(wanted, *id);
  if (!still_wanted) co_return AppendResult::unwanted;
  auto work = [&] {
    return append_record(*lane, *id, std::move(session), first_index, std::move(events), std::move(acp_session_id));
  };
  co_return co_await async::run_blocking(std::move(work));
}

void SessionRecordStore::persist_session_record_blocking(json::Json session, std::vector<json::Json> events,
                                                         std::optional<std::string> acp_session_id,
                                                         const std::atomic<bool>* wanted) {
  std::optional<std::string> id = prepare_session(session);
  if (!id) return;
  std::shared_ptr<Lane> lane = lane_for(*id);
  auto lane_guard = lane->mutex.lock_blocking();
  if (wanted && !wanted->load()) return;
  write_record(*lane, *id, std::move(session), std::move(events), std::move(acp_session_id));
}

std::optional<SessionRecord> SessionRecordStore::get_session_record(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(std::string(id));
  if (it == records_.end()) return std::nullopt;
  return SessionRecord{it->second.events, it->second.acp_session_id, *it->second.session};
}

std::vector<std::shared_ptr<const json::Json>> SessionRecordStore::list_session_descriptions() const {
  std::vector<std::shared_ptr<const json::Json>> out;
  std::lock_guard lock(mutex_);
  out.reserve(records_.size());
  for (const auto& [id, record] : records_) out.push_back(record.session);
  return out;
}

bool SessionRecordStore::remove_record(Lane* lane, const std::string& id) {
  if (lane) {
    lane->line_ends.clear();
    lane->open_tail = false;
  }
  bool found = false;
  StoredRecord removed;
  {
    std::lock_guard lock(mutex_);
    if (auto it = records_.find(id); it != records_.end()) {
      removed = std::move(it->second);  // released after the lock
      records_.erase(it);
      found = true;
    }
  }
  if (is_storable_id(id)) {
    std::error_code ignored;
    fs::remove(*session_meta_path(sessions_dir_, id), ignored);
    fs::remove(*session_log_path(sessions_dir_, id), ignored);
  }
  return found;
}

// The lane first: a persist in progress finishes (map entry included) before
// the record is taken out, so it cannot reappear after the delete. An id
// without a lane has no persist under way that is still wanted (a persist
// makes its lane before it checks its flag), so none is made here.
async::Task<bool> SessionRecordStore::delete_session_record(std::string id) {
  std::shared_ptr<Lane> lane = existing_lane(id);
  std::optional<async::AsyncMutex::Guard> lane_guard;
  if (lane) {
    if (hooks_.delete_waits) hooks_.delete_waits(id);
    lane_guard = co_await lane->mutex.lock();
  }
  auto work = [&] { return remove_record(lane.get(), id); };
  co_return co_await async::run_blocking(std::move(work));
}

bool SessionRecordStore::delete_session_record_blocking(std::string_view id_view) {
  const std::string id(id_view);
  std::shared_ptr<Lane> lane = existing_lane(id);
  std::optional<async::AsyncMutex::Guard> lane_guard;
  if (lane) lane_guard = lane->mutex.lock_blocking();
  return remove_record(lane.get(), id);
}

uint64_t SessionRecordStore::persisted_events(std::string_view id) const {
  std::shared_ptr<Lane> lane = existing_lane(std::string(id));
  if (!lane) return 0;
  auto lane_guard = lane->mutex.lock_blocking();
  return lane->line_ends.size();
}

void SessionRecordStore::install_loaded(std::string key, SessionRecord record, std::vector<uint64_t> line_ends,
                                        bool open_tail) {
  auto lane = std::make_shared<Lane>();
  lane->line_ends = std::move(line_ends);
  lane->open_tail = open_tail;
  std::lock_guard lock(mutex_);
  lanes_.insert_or_assign(key, std::move(lane));
  records_.insert_or_assign(std::move(key),
                            StoredRecord{std::move(record.events), std::move(record.acp_session_id),
                                         std::make_shared<const json::Json>(std::move(record.session))});
}

}  // namespace qv::records
