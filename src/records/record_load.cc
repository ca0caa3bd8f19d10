#include "records/record_load.h"

#include <latch>
#include <limits>
#include <optional>
#include <utility>
#include <system_error>

#include "async/blocking.h"
#include "core/files.h"
#include "core/log.h"
#include "core/utf8.h"
#include "records/file_names.h"
#include "records/log_recovery.h"
#include "records/record_files.h"

namespace qv::records {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillvane::session_records";

// The checkpoint's promise: last_event_index + 1 when positive, else 0.
uint64_t checkpoint_count(int64_t last_event_index) {
  if (last_event_index == std::numeric_limits<int64_t>::max()) return 0;
  int64_t count = last_event_index + 1;
  return count > 0 ? static_cast<uint64_t>(count) : 0;
}

// One session read back from its files, ready to be installed.
struct LoadedSession {
  std::string key;
  SessionRecord record;
  std::vector<uint64_t> line_ends;
  bool open_tail = false;
};

std::optional<LoadedSession> load_one(const fs::path& sessions_dir, const fs::path& meta_path,
                                      const std::string& file_id) {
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

  // The log is only ever read from the sessions folder, under the one name the
  // store writes for this id; a checkpoint naming anything else is not followed.
  const std::string log_name = session_log_file_name(file_id);
  if (meta->log.log_file != log_name) {
    core::log::warn(kTarget, "session metadata names an unexpected log file; reading the session's own log",
                    {{"session_id", file_id}});
  }
  RecoveredLog log;
  if (auto log_text = core::read_file(sessions_dir / log_name)) {
    log = recover_log(*log_text, file_id);
  }

  const uint64_t meta_count = checkpoint_count(meta->log.last_event_index);
  const uint64_t recovered = log.events.size();
  if (meta_count > recovered) {
    core::log::warn(kTarget, "metadata ahead of durable log tail; trusting log",
                    {{"session_id", file_id}, {"meta_count", meta_count}, {"recovered", recovered}});
  } else if (meta_count < recovered) {
    core::log::warn(kTarget, "log ahead of metadata (crash after log fsync, before meta write); replaying full log",
                    {{"session_id", file_id}, {"meta_count", meta_count}, {"recovered", recovered}});
  }

  mark_session_not_live(meta->session);
  std::string key = file_id;
  if (meta->session.is_object()) {
    auto id = meta->session.find("id");
    if (id != meta->session.end() && id->is_string()) key = id->get<std::string>();
  }
  // The recovered byte offsets describe log-<file id>.jsonl; a record kept
  // under another id writes its own log whole on its next persist.
  if (key != file_id) {
    log.line_ends.clear();
    log.open_tail = false;
  }
  return LoadedSession{std::move(key),
                       SessionRecord{std::move(log.events), std::move(meta->acp_session_id), std::move(meta->session)},
                       std::move(log.line_ends), log.open_tail};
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

  // Sessions are read independently; they are installed in folder order, as
  // one after another would, so a later record under the same id wins alike.
  std::vector<std::optional<LoadedSession>> loaded(found.size());
  if (blocking_pool && found.size() > 1) {
    std::latch done(static_cast<std::ptrdiff_t>(found.size()));
    for (size_t i = 0; i < found.size(); ++i) {
      async::post_blocking(*blocking_pool, [&, i] {
        loaded[i] = load_one(sessions_dir, found[i].first, found[i].second);
        done.count_down();
      });
    }
    done.wait();
  } else {
    for (size_t i = 0; i < found.size(); ++i) loaded[i] = load_one(sessions_dir, found[i].first, found[i].second);
  }
  for (auto& session : loaded) {
    if (!session) continue;
    store->install_loaded(std::move(session->key), std::move(session->record), std::move(session->line_ends),
                          session->open_tail);
  }
  return store;
}

}  // namespace qv::records
