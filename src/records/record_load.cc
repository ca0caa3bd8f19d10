#include "records/record_load.h"

#include <algorithm>
#include <cerrno>
#include <latch>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "async/blocking.h"
#include "async/runtime.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/log.h"
#include "core/utf8.h"
#include "records/file_names.h"
#include "records/log_recovery.h"
#include "records/log_target.h"
#include "records/record_files.h"

namespace qv::records {

namespace fs = std::filesystem;

namespace {

// The checkpoint's promise: last_event_index + 1 when positive, else 0.
uint64_t checkpoint_count(int64_t last_event_index) {
  if (last_event_index == std::numeric_limits<int64_t>::max()) return 0;
  int64_t count = last_event_index + 1;
  return count > 0 ? static_cast<uint64_t>(count) : 0;
}

// One session read back from its files, ready to be installed.
struct LoadedSession {
  std::string key;
  json::Json session;
  std::optional<std::string> acp_session_id;
  SessionRecordStore::LogExtent log;
  std::optional<LogIndex> index;
  std::vector<json::Json> unlogged;
};

// Reads a whole file into `buffer`, keeping its room from one file to the
// next: a start-up reads every log once, and fresh room for each would cost
// as much as the reading. The file as found before the reading, or none
// when it cannot be read.
std::optional<LogStamp> read_into(const fs::path& path, std::string& buffer) {
  buffer.clear();
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return LogStamp::of(st);
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<LoadedSession> load_one(const fs::path& sessions_dir, const fs::path& meta_path,
                                      const std::string& file_id, std::string& buffer) {
  auto text = core::read_file(meta_path);
  if (!text) {
    core::log::warn(kTarget, "skipping unreadable session metadata", {{"session_id", file_id}});
    return std::nullopt;
  }
  auto meta = read_meta_file(*text);
  if (!meta) {
    core::log::warn(kTarget, "corrupt session metadata; skipping", {{"error", meta.error()}, {"session_id", file_id}});
    core::log::warn(kTarget, "skipping unreadable session metadata", {{"session_id", file_id}});
    return std::nullopt;
  }
  std::string key = file_id;
  if (meta->session.is_object()) {
    auto id = meta->session.find("id");
    if (id != meta->session.end() && id->is_string()) key = id->get<std::string>();
  }

  // The log is only ever read from the sessions folder, under the one name the
  // store writes for this id; a checkpoint naming anything else is not followed.
  const std::string log_name = session_log_file_name(file_id);
  if (meta->log.log_file != log_name) {
    core::log::warn(kTarget, "session metadata names an unexpected log file; reading the session's own log",
                    {{"session_id", file_id}});
  }
  // The events stay in the log, to be read when asked for, and only where
  // its turns begin is kept; only a record kept under another id than its
  // file's holds them, since its own log does not have them: it writes that
  // log whole on its next persist.
  LogPrefix prefix;
  std::optional<LogIndex> index;
  std::vector<json::Json> unlogged;
  if (auto stamp = read_into(sessions_dir / log_name, buffer)) {
    if (key == file_id) {
      IndexedLog indexed = index_log(buffer, file_id);
      prefix = indexed.prefix;
      index = std::move(indexed.index);
      index->stamp = stamp;
    } else {
      unlogged = recover_log(buffer, file_id).events;
      prefix.lines = unlogged.size();
    }
  }

  const uint64_t meta_count = checkpoint_count(meta->log.last_event_index);
  const uint64_t recovered = prefix.lines;
  if (meta_count > recovered) {
    core::log::warn(kTarget, "metadata ahead of durable log tail; trusting log",
                    {{"session_id", file_id}, {"meta_count", meta_count}, {"recovered", recovered}});
  } else if (meta_count < recovered) {
    core::log::warn(kTarget, "log ahead of metadata (crash after log fsync, before meta write); replaying full log",
                    {{"session_id", file_id}, {"meta_count", meta_count}, {"recovered", recovered}});
  }

  mark_session_not_live(meta->session);
  SessionRecordStore::LogExtent log;
  if (key == file_id) log = {prefix.lines, prefix.end, prefix.open_tail};
  return LoadedSession{std::move(key),   std::move(meta->session), std::move(meta->acp_session_id), log,
                       std::move(index), std::move(unlogged)};
}

}  // namespace

void mark_session_not_live(json::Json& session) {
  if (!session.is_object()) return;
  std::string status;
  if (auto it = session.find("status"); it != session.end() && it->is_string()) status = it->get<std::string>();
  if (status.empty() || status == "active") {
    auto reason = session.find("ended_reason");
    status = reason != session.end() && reason->is_string() ? "ended" : "suspended";
  }
  const bool active = status == "suspended" || status == "resurrecting";
  session["status"] = status;
  session["attached"] = false;
  session["waiting"] = false;
  session["active"] = active;
}

std::unique_ptr<SessionRecordStore> load_session_records(const fs::path& sessions_dir,
                                                         asio::execution_context* blocking_pool) {
  auto store = std::make_unique<SessionRecordStore>(sessions_dir);
  std::vector<std::pair<fs::path, std::string>> found;
  std::error_code ec;
  fs::directory_iterator it(sessions_dir, ec);
  if (ec) return store;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!core::is_valid_utf8(name)) continue;
    auto file_id = meta_file_id(name);
    if (!file_id) continue;
    found.emplace_back(it->path(), std::move(*file_id));
  }

  // Sessions are read independently, each worker its share with one buffer;
  // they are installed in folder order, as one after another would, so a
  // later record under the same id wins alike.
  std::vector<std::optional<LoadedSession>> loaded(found.size());
  auto load_share = [&](size_t first, size_t step) {
    std::string buffer;
    for (size_t i = first; i < found.size(); i += step) {
      loaded[i] = load_one(sessions_dir, found[i].first, found[i].second, buffer);
    }
  };
  const size_t workers =
      blocking_pool ? std::min<size_t>(found.size(), std::max(1u, std::thread::hardware_concurrency())) : 1;
  if (workers > 1) {
    std::latch done(static_cast<std::ptrdiff_t>(workers));
    for (size_t w = 0; w < workers; ++w) {
      async::post_blocking(*blocking_pool, [&, w] {
        load_share(w, workers);
        done.count_down();
      });
    }
    done.wait();
  } else {
    load_share(0, 1);
  }
  for (auto& session : loaded) {
    if (!session) continue;
    store->install_loaded(std::move(session->key), std::move(session->session), std::move(session->acp_session_id),
                          session->log, std::move(session->index), std::move(session->unlogged));
  }
  // The logs were read whole to be checked: what their buffers took goes back.
  if (!loaded.empty()) {
    loaded = {};
    async::release_free_memory();
  }
  return store;
}

}  // namespace qv::records
