#include "records/record_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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
#include "json/reader.h"
#include "json/writer.h"
#include "records/file_names.h"
#include "records/history_thinning.h"
#include "records/log_recovery.h"
#include "records/log_target.h"
#include "records/orderings.h"
#include "records/record_files.h"

namespace qv::records {

namespace fs = std::filesystem;

namespace {

std::string os_text(const fs::path& path, int err = errno) {
  return path.string() + ": " + std::error_code(err, std::generic_category()).message();
}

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

using LogExtent = SessionRecordStore::LogExtent;

// The offset just past the `count`-th line feed of the log, looked for below
// `limit`; none when the log no longer has that many lines there.
std::optional<uint64_t> line_end_offset(const fs::path& path, uint64_t count, uint64_t limit) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  char buf[65536];
  uint64_t offset = 0;
  while (offset < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - offset));
    ssize_t n = ::pread(fd.get(), buf, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '\n', buf + n - p))) != nullptr; ++p) {
      if (--count == 0) return offset + static_cast<uint64_t>(p - buf) + 1;
    }
    offset += static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

// Where the log stands once the persisted lines from `count` on are
// forgotten; none when there are no such lines. The kept lines all end in a
// line feed, since a later line followed each of them, so where they end is
// found by counting line feeds; a log that no longer has them starts over.
// The log itself is not touched until something is appended again, so a
// shorter history never destroys lines by itself.
std::optional<LogExtent> forget_lines_from(const fs::path& path, uint64_t count, const LogExtent& log) {
  if (count >= log.lines) return std::nullopt;
  std::optional<uint64_t> end = count == 0 ? std::optional<uint64_t>(0) : line_end_offset(path, count, log.end);
  return end ? LogExtent{count, *end, false} : LogExtent{};
}

// Bytes [from, to) of an open file; none when it has fewer.
std::optional<std::string> read_range(int fd, uint64_t from, uint64_t to) {
  std::string bytes(static_cast<size_t>(to - from), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return bytes;
}

// What events kept in memory count for, in the bytes of their log lines to be.
uint64_t memory_bytes(std::span<const json::Json> events) {
  uint64_t bytes = 0;
  for (const json::Json& event : events) bytes += json_value_byte_len(event);
  return bytes;
}

}  // namespace

struct SessionRecordStore::WriteFailure {
  std::string text;
  bool unavailable = false;  // the events a log written again whole needs are not at hand
};

// Appends the events that follow those already persisted, as `tail_from`
// gives them from the first index to write (0 when the log has to start
// over). Lines already persisted are kept; whatever follows them on disk (a
// torn line, lines of a failed append, lines the history no longer has) is
// cut off before new lines are written, so a later load never meets a
// repeated or broken index in the middle of the log. The lane's log extent
// is updated as the log changes, and its index goes on with the new lines
// when it describes the log as found; when the events are not at hand
// nothing is changed.
std::expected<void, SessionRecordStore::WriteFailure> SessionRecordStore::append_log(const fs::path& path,
                                                                                     const TailFrom& tail_from,
                                                                                     Lane& lane) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected(WriteFailure{os_text(path)});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(WriteFailure{os_text(path)});
  LogExtent at = lane.log;
  // Shorter than what was written: replaced or cut from outside. Start over.
  if (static_cast<uint64_t>(st.st_size) < at.end) at = LogExtent{};
  const std::optional<std::span<const json::Json>> tail = tail_from(at.lines);
  if (!tail) return std::unexpected(WriteFailure{"", true});
  // The index goes on only over the very lines it was made of.
  std::optional<LogIndex> index;
  if (at.lines > 0 && at.lines == lane.log.lines && lane.index && lane.index->events() == at.lines &&
      lane.index->end() == at.end && lane.index->stamp == LogStamp::of(st)) {
    index = std::exchange(lane.index, std::nullopt);
    lane.log = at;
  } else {
    if (at.lines == 0) index.emplace();
    lane.restart(at);
  }
  auto stamp_of = [&]() -> std::optional<LogStamp> {
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return std::nullopt;
    return LogStamp::of(now);
  };
  if (static_cast<uint64_t>(st.st_size) != at.end && ::ftruncate(fd.get(), static_cast<off_t>(at.end)) != 0) {
    return std::unexpected(WriteFailure{os_text(path)});
  }
  if (tail->empty()) {
    if (index && (index->stamp = stamp_of())) lane.index = std::move(index);
    return {};
  }

  const uint64_t first = at.lines;
  const int64_t ts = static_cast<int64_t>(core::now_unix_millis());
  std::string buf;
  std::vector<uint64_t> starts;  // of each line in `buf`
  starts.reserve(tail->size());
  if (at.open_tail && first > 0) buf.push_back('\n');
  for (size_t i = 0; i < tail->size(); ++i) {
    starts.push_back(buf.size());
    append_log_line(buf, first + i, ts, (*tail)[i]);
  }
  if (!pwrite_all(fd.get(), buf, static_cast<off_t>(at.end)) || ::fsync(fd.get()) != 0) {
    const int err = errno;
    // Leave no partial batch behind for the next append to build on.
    if (::ftruncate(fd.get(), static_cast<off_t>(at.end)) == 0) (void)::fsync(fd.get());
    return std::unexpected(WriteFailure{os_text(path, err)});
  }
  const std::optional<LogStamp> stamp = stamp_of();
  if (fd.close() != 0) return std::unexpected(WriteFailure{os_text(path)});
  // The lines are durable; from here the count advances whatever the metadata does.
  lane.log = LogExtent{first + tail->size(), at.end + buf.size(), false};
  if (index && stamp) {
    for (size_t i = 0; i < tail->size(); ++i) {
      const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : buf.size();
      index->add((*tail)[i], at.end + starts[i], at.end + end);
    }
    index->stamp = stamp;
    lane.index = std::move(index);
  }
  return {};
}

namespace {

// events[from, end) of a record whose events are `a` followed by `b`.
std::vector<json::Json> slice_of(std::span<const json::Json> a, std::span<const json::Json> b, size_t from) {
  std::vector<json::Json> out;
  if (from < a.size()) {
    out.reserve(a.size() - from + b.size());
    out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(from), a.end());
    from = 0;
  } else {
    from -= a.size();
  }
  if (from < b.size()) out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(from), b.end());
  return out;
}

}  // namespace

std::shared_ptr<const KeptDescription> KeptDescription::of(json::Json session, bool checked) {
  auto description = std::make_shared<KeptDescription>();
  description->text = json::dump(session);
  description->updated_at = updated_at_key(session);
  description->names_live_preview = description->text.find(R"("live_preview":)") != std::string::npos;
  if (session.is_object()) {
    auto text_of = [&session](std::string_view key) -> std::optional<std::string> {
      auto it = session.find(key);
      if (it == session.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    description->id = text_of("id");
    description->cwd = text_of("cwd");
  }
  // A value nested deeper than the reader takes (an agent's option, say) stays as it is.
  if (!checked && !json::parse(description->text)) description->value = std::move(session);
  return description;
}

json::Json KeptDescription::read() const {
  if (value) return *value;
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : json::Json();
}

SessionRecordStore::SessionRecordStore(fs::path sessions_dir) : sessions_dir_(std::move(sessions_dir)) {}

SessionRecordStore::Clock::time_point SessionRecordStore::now() const {
  return hooks_.clock ? hooks_.clock() : Clock::now();
}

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

std::expected<void, SessionRecordStore::WriteFailure> SessionRecordStore::write_files(Lane& lane, const std::string& id,
                                                                 const json::Json& session, size_t total,
                                                                 const TailFrom& tail_from,
                                                                 const std::optional<std::string>& acp_session_id) {
  auto log_path = session_log_path(sessions_dir_, id);
  auto meta_path = session_meta_path(sessions_dir_, id);
  if (!log_path || !meta_path) return std::unexpected(WriteFailure{"invalid session id for filesystem storage: " + id});
  // An empty folder name (the variable set to "") means the current directory.
  if (!sessions_dir_.empty()) {
    if (auto made = core::create_private_dir(sessions_dir_); !made) {
      return std::unexpected(WriteFailure{made.error().message()});
    }
  }
  if (auto kept = forget_lines_from(*log_path, total, lane.log)) lane.restart(*kept);
  if (lane.log.lines < total) {
    if (auto appended = append_log(*log_path, tail_from, lane); !appended) return appended;
  }
  SessionMetaFile meta;
  meta.session = session;
  meta.acp_session_id = acp_session_id;
  meta.log.last_event_index = static_cast<int64_t>(total) - 1;
  meta.log.log_file = session_log_file_name(id);
  if (auto written = core::atomic_write(*meta_path, format_meta_file(meta)); !written) {
    return std::unexpected(WriteFailure{written.error().message()});
  }
  return {};
}

void SessionRecordStore::write_record(Lane& lane, const std::string& id, json::Json session,
                                      std::vector<json::Json> events, std::optional<std::string> acp_session_id) {
  const TailFrom tail_from = [&events](size_t first) -> std::optional<std::span<const json::Json>> {
    return std::span<const json::Json>(events).subspan(first);
  };
  const uint64_t generation = lane.generation;
  if (auto written = write_files(lane, id, session, events.size(), tail_from, acp_session_id); !written) {
    note_write_failure(id, written.error().text);
  }

  // The replaced record and what no longer fits the budget are released
  // outside the map lock, which is held only for the swap.
  StoredRecord record;
  record.description = Description::of(std::move(session), false);
  record.acp_session_id = std::move(acp_session_id);
  record.events = events.size();
  record.unlogged = slice_of(events, {}, std::min<size_t>(lane.log.lines, events.size()));
  const uint64_t bytes = lane.log.end + memory_bytes(record.unlogged);
  auto whole = std::make_shared<std::vector<json::Json>>(std::move(events));
  Released released;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = records_.try_emplace(id);
    std::swap(it->second, record);
    // Blocks read before the log's lines changed are of no use now.
    if (lane.generation != generation) held_.forget_blocks(id, released);
    held_.put_whole(id, std::move(whole), bytes, now(), released);
  }
}

SessionRecordStore::AppendResult SessionRecordStore::append_record(Lane& lane, const std::string& id,
                                                                   json::Json session, uint64_t first_index,
                                                                   std::vector<json::Json> events,
                                                                   std::optional<std::string> acp_session_id) {
  // The events of the record that are not in the log (an earlier write
  // failed) go before the new ones; usually there are none. Only this lane
  // changes the record's events.
  std::vector<json::Json> unlogged;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    const uint64_t count = it == records_.end() ? 0 : it->second.events;
    if (count != first_index) return AppendResult::out_of_step;
    if (it != records_.end()) unlogged = it->second.unlogged;
  }
  const uint64_t logged = first_index - unlogged.size();
  // A log cut from outside is written again whole, from the held history:
  // `whole` then holds the events from `whole_from` on.
  std::vector<json::Json> scratch;
  std::vector<json::Json> whole;
  uint64_t whole_from = 0;
  const TailFrom tail_from = [&](size_t first) -> std::optional<std::span<const json::Json>> {
    if (first >= logged) {
      if (first >= first_index) return std::span<const json::Json>(events).subspan(first - first_index);
      scratch = slice_of(unlogged, events, first - logged);
      return scratch;
    }
    std::shared_ptr<std::vector<json::Json>> held;
    {
      std::lock_guard lock(mutex_);
      held = held_.whole(id, now());
    }
    if (!held) return std::nullopt;
    whole = slice_of(*held, events, first);
    whole_from = first;
    return whole;
  };
  const size_t total = first_index + events.size();
  const uint64_t generation = lane.generation;
  if (auto written = write_files(lane, id, session, total, tail_from, acp_session_id); !written) {
    if (written.error().unavailable) return AppendResult::out_of_step;
    note_write_failure(id, written.error().text);
  }

  auto description = Description::of(std::move(session), false);
  Released released;
  {
    std::lock_guard lock(mutex_);
    if (lane.generation != generation) held_.forget_blocks(id, released);
    StoredRecord& record = records_[id];
    const uint64_t now_logged = std::min<uint64_t>(lane.log.lines, total);
    if (now_logged >= logged) {
      record.unlogged = slice_of(unlogged, events, now_logged - logged);
    } else {
      // The log started over and did not get there.
      record.unlogged = slice_of(whole, {}, now_logged - whole_from);
    }
    std::shared_ptr<std::vector<json::Json>> history = held_.take_whole(id, released);
    if (first_index == 0) {
      history = std::make_shared<std::vector<json::Json>>(std::move(events));
    } else if (history && history.use_count() == 1) {
      history->insert(history->end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    } else {
      // Not held, or a reader is copying it: the next read goes to the log instead.
      released.push_back(std::move(history));
    }
    // The events the log lacks are few, and only after a failed write.
    if (history) {
      held_.put_whole(id, std::move(history), lane.log.end + memory_bytes(record.unlogged), now(), released);
    }
    record.events = total;
    record.acp_session_id = std::move(acp_session_id);
    std::swap(record.description, description);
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
    if (from_first_line) lane->restart(LogExtent{});
    write_record(*lane, *id, std::move(session), std::move(events), std::move(acp_session_id));
  };
  co_await async::run_blocking(std::move(work));
}

void SessionRecordStore::note_write_failure(const std::string& id, const std::string& error) {
  const auto at = now();
  std::uint64_t unlogged = 0;
  {
    std::lock_guard lock(failure_log_mutex_);
    if (failure_logged_at_ && at - *failure_logged_at_ < kFailureLogInterval) {
      ++unlogged_failures_;
      return;
    }
    failure_logged_at_ = at;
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

std::optional<SessionRecord> SessionRecordStore::copy_without_reading(const std::string& id, bool& found) const {
  std::shared_ptr<const std::vector<json::Json>> held;
  std::shared_ptr<const Description> description;
  SessionRecord out;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    found = it != records_.end();
    if (!found) return std::nullopt;
    StoredRecord& record = it->second;
    if (auto whole = held_.whole(id, now())) {
      held = std::move(whole);
    } else if (record.unlogged.size() == record.events) {
      // Nothing in the log: the record has every event in memory.
      out.events = record.unlogged;
    } else {
      return std::nullopt;
    }
    description = record.description;
    out.acp_session_id = record.acp_session_id;
  }
  if (held) out.events = *held;
  out.session = description->read();
  return out;
}

std::optional<SessionRecord> SessionRecordStore::read_record(Lane& lane, const std::string& id) const {
  bool found = false;
  if (auto copied = copy_without_reading(id, found)) return copied;
  if (!found) return std::nullopt;
  // With the lane held, no write changes the log or the record's events
  // meanwhile; only the held copy may go.
  std::vector<json::Json> unlogged;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    unlogged = it->second.unlogged;
  }
  Released released;
  std::vector<json::Json> events = read_logged_events(lane, id, open_log(id, lane.log), released);
  const uint64_t bytes = memory_bytes(unlogged) + lane.log.end;
  events.insert(events.end(), std::make_move_iterator(unlogged.begin()), std::make_move_iterator(unlogged.end()));
  auto whole = std::make_shared<std::vector<json::Json>>(std::move(events));
  SessionRecord out;
  out.events = *whole;
  std::shared_ptr<const Description> description;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    held_.put_whole(id, std::move(whole), bytes, now(), released);
    description = it->second.description;
    out.acp_session_id = it->second.acp_session_id;
  }
  out.session = description->read();
  return out;
}

SessionRecordStore::OpenLog SessionRecordStore::open_log(const std::string& id, const LogExtent& log) const {
  OpenLog file;
  auto path = session_log_path(sessions_dir_, id);
  if (!path || log.lines == 0) return file;
  file.fd = core::UniqueFd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file.fd.valid() && ::fstat(file.fd.get(), &st) == 0) file.stamp = LogStamp::of(st);
  return file;
}

std::vector<json::Json> SessionRecordStore::read_logged_events(Lane& lane, const std::string& id, const OpenLog& file,
                                                               Released& released) const {
  const LogExtent log = lane.log;
  ReadBack back;
  if (log.lines > 0 && file.stamp) {
    const uint64_t size = static_cast<uint64_t>(file.stamp->size);
    if (auto text = read_range(file.fd.get(), 0, std::min(log.end, size))) back = read_log_events(*text, log.lines);
    if (hooks_.events_parsed) hooks_.events_parsed(id, back.events.size());
  }
  if (back.events.size() < log.lines) trust_shorter_log(lane, id, back.prefix, released);
  return std::move(back.events);
}

void SessionRecordStore::trust_shorter_log(Lane& lane, const std::string& id, const LogPrefix& left,
                                           Released& released) const {
  core::log::warn(kTarget, "session log no longer holds its stored events; keeping what it holds",
                  {{"session_id", id}, {"stored", lane.log.lines}, {"recovered", left.lines}});
  lane.restart(LogExtent{left.lines, left.end, left.open_tail});
  std::lock_guard lock(mutex_);
  held_.forget(id, released);
  if (auto it = records_.find(id); it != records_.end()) it->second.events = left.lines + it->second.unlogged.size();
}

void SessionRecordStore::ensure_index(Lane& lane, const std::string& id, const OpenLog& file,
                                      Released& released) const {
  const LogExtent log = lane.log;
  if (lane.index && lane.index->events() == log.lines && lane.index->end() == log.end &&
      (log.lines == 0 || (file.stamp && lane.index->stamp == file.stamp))) {
    return;
  }
  // Made anew from the lines as they are now, quietly: the store wrote them.
  IndexedLog read;
  if (log.lines > 0 && file.stamp) {
    const uint64_t size = static_cast<uint64_t>(file.stamp->size);
    if (auto text = read_range(file.fd.get(), 0, std::min(log.end, size))) read = reindex_log(*text, log.lines);
  }
  if (read.prefix.lines < log.lines) {
    trust_shorter_log(lane, id, read.prefix, released);
  } else {
    lane.restart(log);
    std::lock_guard lock(mutex_);
    held_.forget(id, released);
  }
  read.index.stamp = file.stamp;
  lane.index = std::move(read.index);
}

std::optional<std::vector<json::Json>> SessionRecordStore::read_blocks(Lane& lane, const std::string& id,
                                                                       const OpenLog& file, const LogIndex& index,
                                                                       const std::vector<json::Json>& unlogged,
                                                                       size_t first, size_t end,
                                                                       Released& released) const {
  const auto& marks = index.marks();
  const uint64_t logged = lane.log.lines;
  auto held_block = [&](size_t k) {
    std::lock_guard lock(mutex_);
    return held_.block(id, lane.generation, marks[k].raw, index.block_end_raw(k), now());
  };
  std::vector<json::Json> out;
  for (size_t k = first; k < end;) {
    if (auto held = held_block(k)) {
      out.insert(out.end(), held->begin(), held->end());
      ++k;
      continue;
    }
    // The blocks up to the next one held are read at once.
    size_t upto = k + 1;
    while (upto < end && !held_block(upto)) ++upto;
    const uint64_t raw_first = marks[k].raw;
    const uint64_t raw_end = index.block_end_raw(upto - 1);
    std::vector<json::Json> raw;
    if (raw_first < logged) {
      if (!file.stamp) return std::nullopt;
      auto text = read_range(file.fd.get(), marks[k].offset, index.block_end_offset(upto - 1));
      if (!text) return std::nullopt;
      auto events = read_log_range(*text, raw_first, std::min(raw_end, logged) - raw_first);
      if (!events) return std::nullopt;
      if (hooks_.events_parsed) hooks_.events_parsed(id, events->size());
      raw = std::move(*events);
    }
    for (uint64_t r = std::max(raw_first, logged); r < raw_end; ++r) raw.push_back(unlogged[r - logged]);
    // Each block coalesces on its own: it begins where a coalesced event does.
    for (size_t j = k; j < upto; ++j) {
      const auto events = std::span<const json::Json>(raw).subspan(marks[j].raw - raw_first,
                                                                   index.block_end_raw(j) - marks[j].raw);
      auto block = std::make_shared<std::vector<json::Json>>(coalesce_history_span(events));
      if (block->size() != index.block_end_position(j) - marks[j].position) return std::nullopt;
      out.insert(out.end(), block->begin(), block->end());
      uint64_t bytes = index.block_end_offset(j) - marks[j].offset;
      if (index.block_end_raw(j) > logged) {
        bytes += memory_bytes(events.subspan(logged > marks[j].raw ? logged - marks[j].raw : 0));
      }
      std::lock_guard lock(mutex_);
      held_.put_block(id, lane.generation, marks[j].raw, index.block_end_raw(j), std::move(block), bytes, now(),
                      released);
    }
    k = upto;
  }
  return out;
}

bool SessionRecordStore::query_history_blocking(Lane& lane, const std::string& id, const HistoryQuery& query) const {
  std::vector<json::Json> unlogged;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    unlogged = it->second.unlogged;
  }
  Released released;
  // A log that changed under its index is indexed again, once; one that
  // keeps changing is read whole, as it stands at that read.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const OpenLog file = open_log(id, lane.log);
    ensure_index(lane, id, file, released);
    const LogIndex* index = &*lane.index;
    std::optional<LogIndex> with_unlogged;
    if (!unlogged.empty()) {
      with_unlogged = *lane.index;
      for (const json::Json& event : unlogged) with_unlogged->add(event, lane.log.end, lane.log.end);
      index = &*with_unlogged;
    }
    IndexedHistory history(*index, [&](size_t first, size_t end) {
      return read_blocks(lane, id, file, *index, unlogged, first, end, released);
    });
    if (query(history)) return true;
    lane.restart(lane.log);
  }
  std::vector<json::Json> events = read_logged_events(lane, id, open_log(id, lane.log), released);
  events.insert(events.end(), std::make_move_iterator(unlogged.begin()), std::make_move_iterator(unlogged.end()));
  LogIndex index;
  for (const json::Json& event : events) index.add(event, 0, 0);
  IndexedHistory history(index, [&](size_t first, size_t end) -> std::optional<std::vector<json::Json>> {
    const uint64_t from = index.marks()[first].raw;
    return coalesce_history_span(std::span<const json::Json>(events).subspan(from, index.block_end_raw(end - 1) - from));
  });
  query(history);
  return true;
}

async::Task<bool> SessionRecordStore::query_history(std::string id, HistoryQuery query) const {
  std::shared_ptr<Lane> lane = existing_lane(id);
  if (!lane) co_return false;
  auto lane_guard = co_await lane->mutex.lock();
  auto work = [&] { return query_history_blocking(*lane, id, query); };
  co_return co_await async::run_blocking(std::move(work));
}

template <class T, class Op>
async::Task<std::optional<T>> SessionRecordStore::ask_history(std::string id, Op op) const {
  std::optional<T> answer;
  co_await query_history(std::move(id), [&](IndexedHistory& history) {
    answer = op(history);
    return answer.has_value();
  });
  co_return answer;
}

async::Task<std::optional<HistoryPage>> SessionRecordStore::read_history_page(std::string id, bool thin,
                                                                              std::optional<std::int64_t> before,
                                                                              std::uint64_t limit) const {
  return ask_history<HistoryPage>(std::move(id), [=](IndexedHistory& h) { return h.page(thin, before, limit); });
}

async::Task<std::optional<TurnRead>> SessionRecordStore::read_history_turn(std::string id,
                                                                           std::uint64_t event_index) const {
  return ask_history<TurnRead>(std::move(id), [=](IndexedHistory& h) { return h.turn(event_index); });
}

async::Task<std::optional<TurnDetails>> SessionRecordStore::read_turn_details(std::string id,
                                                                              std::uint64_t turn_start) const {
  return ask_history<TurnDetails>(std::move(id), [=](IndexedHistory& h) { return h.details(turn_start); });
}

std::optional<SessionRecord> SessionRecordStore::get_session_record(std::string_view id_view) const {
  const std::string id(id_view);
  bool found = false;
  if (auto copied = copy_without_reading(id, found)) return copied;
  if (!found) return std::nullopt;
  // Every stored record has its lane: none, and the record has gone.
  std::shared_ptr<Lane> lane = existing_lane(id);
  if (!lane) return std::nullopt;
  auto lane_guard = lane->mutex.lock_blocking();
  return read_record(*lane, id);
}

async::Task<std::optional<SessionRecord>> SessionRecordStore::read_session_record(std::string id) const {
  bool found = false;
  if (auto copied = copy_without_reading(id, found)) co_return copied;
  if (!found) co_return std::nullopt;
  // Every stored record has its lane: none, and the record has gone.
  std::shared_ptr<Lane> lane = existing_lane(id);
  if (!lane) co_return std::nullopt;
  auto lane_guard = co_await lane->mutex.lock();
  auto work = [&] { return read_record(*lane, id); };
  co_return co_await async::run_blocking(std::move(work));
}

std::optional<json::Json> SessionRecordStore::get_session_description(std::string_view id) const {
  std::shared_ptr<const Description> description;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(std::string(id));
    if (it == records_.end()) return std::nullopt;
    description = it->second.description;
  }
  return description->read();
}

bool SessionRecordStore::has_session_record(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return records_.contains(std::string(id));
}

std::vector<std::shared_ptr<const KeptDescription>> SessionRecordStore::list_kept_descriptions() const {
  std::vector<std::shared_ptr<const KeptDescription>> taken;
  std::lock_guard lock(mutex_);
  taken.reserve(records_.size());
  for (const auto& [id, record] : records_) taken.push_back(record.description);
  return taken;
}

std::vector<std::unique_ptr<json::Json>> SessionRecordStore::list_session_descriptions() const {
  std::vector<std::unique_ptr<json::Json>> out;
  for (const auto& description : list_kept_descriptions()) {
    out.push_back(std::make_unique<json::Json>(description->read()));
  }
  return out;
}

std::expected<bool, std::string> SessionRecordStore::remove_record(Lane* lane, const std::string& id) {
  if (auto files = remove_record_files(id); !files) {
    core::log::error(kTarget, "session record could not be deleted", {{"session_id", id}, {"error", files.error()}});
    return std::unexpected(std::move(files.error()));
  }
  if (lane) lane->restart(LogExtent{});
  bool found = false;
  StoredRecord removed;
  Released released;
  {
    std::lock_guard lock(mutex_);
    if (auto it = records_.find(id); it != records_.end()) {
      removed = std::move(it->second);  // released after the lock
      records_.erase(it);
      found = true;
    }
    held_.forget(id, released);
  }
  // Only once the files are gone: a persist after this one makes a new lane.
  forget_lane(id, lane);
  return found;
}

std::expected<void, std::string> SessionRecordStore::remove_record_files(const std::string& id) const {
  if (!is_storable_id(id)) return {};
  const fs::path meta = *session_meta_path(sessions_dir_, id);
  const fs::path log = *session_log_path(sessions_dir_, id);
  // The metadata goes first: without it no listing or start finds the
  // session, whose log alone is never read. A log that cannot go then is
  // left no longer alone: the metadata is put back, and the record stays
  // whole, as it was.
  std::string kept;
  std::error_code ec;
  const bool has_meta = fs::exists(meta, ec);
  if (ec) return std::unexpected("looking for " + meta.string() + ": " + ec.message());
  if (has_meta) {
    auto text = core::read_file(meta);
    if (!text) return std::unexpected("reading " + meta.string() + ": " + text.error().message());
    kept = std::move(*text);
    if (!fs::remove(meta, ec) && ec) return std::unexpected("removing " + meta.string() + ": " + ec.message());
  }
  if (fs::remove(log, ec) || !ec) return {};
  std::string error = "removing " + log.string() + ": " + ec.message();
  if (!kept.empty()) {
    if (auto restored = core::atomic_write(meta, kept); !restored) {
      error += "; the record's metadata could not be put back: " + restored.error().message();
    }
  }
  return std::unexpected(std::move(error));
}

void SessionRecordStore::forget_lane(const std::string& id, const Lane* lane) {
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(id);
  // The map's reference and the caller's: anyone else waits for this lane
  // and goes on with it, so it stays.
  if (it != lanes_.end() && it->second.get() == lane && it->second.use_count() == 2) lanes_.erase(it);
}

// The lane first: a persist in progress finishes (map entry included) before
// the record is taken out, so it cannot reappear after the delete. An id
// without a lane has no persist under way that is still wanted (a persist
// makes its lane before it checks its flag), so none is made here.
async::Task<std::expected<bool, std::string>> SessionRecordStore::delete_session_record(std::string id) {
  std::shared_ptr<Lane> lane = existing_lane(id);
  std::optional<async::AsyncMutex::Guard> lane_guard;
  if (lane) {
    if (hooks_.delete_waits) hooks_.delete_waits(id);
    lane_guard = co_await lane->mutex.lock();
  }
  auto work = [&] { return remove_record(lane.get(), id); };
  co_return co_await async::run_blocking(std::move(work));
}

std::expected<bool, std::string> SessionRecordStore::delete_session_record_blocking(std::string_view id_view) {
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
  return lane->log.lines;
}

bool SessionRecordStore::holds_events(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return held_.holds(std::string(id));
}

std::size_t SessionRecordStore::drop_unused_events(Clock::duration unused) {
  const auto at = now();
  Released dropped;  // freed here, outside the map lock
  std::lock_guard lock(mutex_);
  return held_.drop_unused(at, unused, dropped);
}

void SessionRecordStore::set_hold_budget(std::uint64_t bytes) {
  Released released;
  std::lock_guard lock(mutex_);
  held_.set_budget(bytes, released);
}

std::uint64_t SessionRecordStore::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_.bytes();
}

std::size_t SessionRecordStore::lane_count() const {
  std::lock_guard lock(mutex_);
  return lanes_.size();
}

void SessionRecordStore::install_loaded(std::string key, json::Json session,
                                        std::optional<std::string> acp_session_id, LogExtent log,
                                        std::optional<LogIndex> index, std::vector<json::Json> unlogged) {
  auto lane = std::make_shared<Lane>();
  lane->log = log;
  lane->index = std::move(index);
  StoredRecord record;
  // What the reader gave can be read again.
  record.description = Description::of(std::move(session), true);
  record.acp_session_id = std::move(acp_session_id);
  record.events = log.lines + unlogged.size();
  record.unlogged = std::move(unlogged);
  std::lock_guard lock(mutex_);
  lanes_.insert_or_assign(key, std::move(lane));
  records_.insert_or_assign(std::move(key), std::move(record));
}

}  // namespace qv::records
