#include "session/history_delivery.h"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "bridge/history_prep.h"
#include "core/log.h"
#include "json/writer.h"
#include "live_preview/live_preview_info.h"
#include "outbound/ws_message.h"
#include "records/binary_history.h"
#include "session/log_target.h"
#include "session/session_commands.h"
#include "session/launches.h"
#include "session/session_line.h"
#include "session/session_record.h"

namespace qv::session {
namespace {

using json::Json;

void send_session_state(SessionManager& manager, const ClientConnection& client, const std::string& session_id,
                        const records::HistoryPage& page, Json description, std::optional<Json> pending_permission,
                        bool allow_binary) {
  Json reply{{"t", "session_state"}, {"session", std::move(description)}};
  add_history_page_fields(reply, page);
  if (pending_permission) reply["pending_permission"] = std::move(*pending_permission);
  send_history_payload(*manager.outbound, client, "session_state", session_id, binary_history_gzip_thresholds(),
                       allow_binary, std::move(reply));
}

// What an attach reads of a live session, taken out under the map lock.
struct LiveParts {
  SessionIdentity identity;
  SessionState state;
};

}  // namespace

async::Task<std::optional<HistorySource>> find_session_history(SessionManager& manager,
                                                               const std::string& session_id) {
  {
    auto guard = co_await manager.live_sessions->mutex.lock();
    auto it = manager.live_sessions->sessions.find(session_id);
    if (it != manager.live_sessions->sessions.end()) co_return HistorySource{it->second.history_log, true};
  }
  if (!manager.records->has_session_record(session_id)) co_return std::nullopt;
  co_return HistorySource{nullptr, false};
}

namespace {

// A live history, copied under its lock and coalesced outside it.
async::Task<std::vector<Json>> coalesced_copy(bridge::HistoryLog& log) {
  std::vector<Json> events;
  {
    auto guard = co_await log.mutex.lock();
    events = log.events;
  }
  co_return records::coalesce_history_chunks(events);
}

}  // namespace

async::Task<std::optional<records::HistoryPage>> history_page(SessionManager& manager, const std::string& session_id,
                                                              const HistorySource& source, bool thin,
                                                              std::optional<std::int64_t> before, std::uint64_t limit) {
  if (!source.history) co_return co_await manager.records->read_history_page(session_id, thin, before, limit);
  // Only the tail that a page can reach is copied, under the log's lock.
  auto guard = co_await source.history->mutex.lock();
  co_return bridge::prepare_history_page(source.history->events, thin, before, limit);
}

async::Task<std::optional<records::TurnRead>> history_turn(SessionManager& manager, const std::string& session_id,
                                                           const HistorySource& source, std::uint64_t event_index) {
  if (!source.history) co_return co_await manager.records->read_history_turn(session_id, event_index);
  co_return records::slice_turn_history(co_await coalesced_copy(*source.history), event_index);
}

async::Task<std::optional<records::TurnDetails>> history_turn_details(SessionManager& manager,
                                                                      const std::string& session_id,
                                                                      const HistorySource& source,
                                                                      std::uint64_t turn_start) {
  if (!source.history) co_return co_await manager.records->read_turn_details(session_id, turn_start);
  co_return records::turn_details(co_await coalesced_copy(*source.history), turn_start);
}

async::Task<bool> client_thins_history(SessionManager& manager, const std::string& client_id) {
  auto& versions = *manager.history_thinning_versions;
  auto guard = co_await versions.mutex.lock();
  auto it = versions.value.find(client_id);
  co_return it != versions.value.end() && it->second == 1;
}

async::Task<bool> client_allows_binary_history(SessionManager& manager, const std::string& client_id) {
  auto& clients = *manager.binary_history_clients;
  auto guard = co_await clients.mutex.lock();
  co_return clients.value.contains(client_id);
}

async::Task<void> forget_client_history_settings(SessionManager& manager, const std::string& client_id) {
  {
    auto guard = co_await manager.history_thinning_versions->mutex.lock();
    manager.history_thinning_versions->value.erase(client_id);
  }
  auto guard = co_await manager.binary_history_clients->mutex.lock();
  manager.binary_history_clients->value.erase(client_id);
}

async::Task<void> forget_all_client_history_settings(SessionManager& manager) {
  {
    auto guard = co_await manager.history_thinning_versions->mutex.lock();
    manager.history_thinning_versions->value.clear();
  }
  auto guard = co_await manager.binary_history_clients->mutex.lock();
  manager.binary_history_clients->value.clear();
}

void send_history_payload(Outbound& out, const ClientConnection& to, std::string_view payload_type,
                          std::string_view session_id, const GzipThresholds& thresholds, bool allow_binary,
                          Json payload) {
  records::HistoryEncoding encoding = records::encode_binary_history_frame(
      payload_type, session_id, payload, allow_binary, thresholds.min_bytes, thresholds.min_ratio);
  auto* binary = std::get_if<records::BinaryHistory>(&encoding);
  if (!binary) {
    send_daemon_message(out, to, std::move(payload));
    return;
  }
  auto addressed = records::rewrite_binary_history_metadata(binary->frame, Json{{"target_client_id", to.client_id}});
  if (!addressed) {
    core::log::error(kTarget, "binary history rewrite failed; sending json", {{"error", addressed.error()}});
    send_daemon_message(out, to, std::move(payload));
    return;
  }
  outbound::WsMessage frame =
      outbound::binary_message(std::string(reinterpret_cast<const char*>(addressed->data()), addressed->size()));
  frame.admission = to.admission;
  outbound::send_outbound_message(out, std::move(frame));
}

void add_history_page_fields(Json& reply, const records::HistoryPage& page) {
  Json history = Json::array();
  for (const Json& event : page.history) history.push_back(event);
  reply["history"] = std::move(history);
  reply["history_start"] = page.history_start;
  reply["history_total"] = page.history_total;
  reply["has_more_history"] = page.has_more_history;
}

void log_history_page_built(std::string_view transport, std::string_view session_id, std::optional<std::int64_t> before,
                            const records::HistoryPage& page, const Json& payload) {
  if (!core::log::enabled(core::log::Level::Info, kTarget)) return;
  std::uint64_t json_bytes = json::dump(payload).size();
  std::vector<core::log::Field> fields;
  fields.push_back({"transport", transport});
  fields.push_back({"session_id", session_id});
  if (before) fields.push_back({"before", *before});
  fields.push_back({"history_start", page.history_start});
  fields.push_back({"history_total", page.history_total});
  fields.push_back({"has_more_history", page.has_more_history});
  fields.push_back({"event_count", static_cast<std::uint64_t>(page.history.size())});
  fields.push_back({"json_bytes", json_bytes});
  core::log::event(core::log::Level::Info, kTarget, "history page built", fields);
}

namespace {

// The output a client attaching now holds while it is answered: the live
// session's, or that of the launch bringing it back; none for a session
// that is only stored (or not at all).
std::shared_ptr<bridge::HistoryLog> session_output(const LiveSessionMap& map, const std::string& session_id) {
  if (auto it = map.sessions.find(session_id); it != map.sessions.end()) return it->second.history_log;
  if (coming_back(map, session_id)) return map.launches.at(session_id)->history;
  return nullptr;
}

// The session's line when a prompt waits in it: its turn goes to the attacher.
SessionLine* line_with_prompt(LiveSessionMap& map, const std::string& session_id) {
  auto it = map.lines.find(session_id);
  if (it == map.lines.end() || !prompt_waits(*it->second)) return nullptr;
  return it->second.get();
}

// The attach to a live session, its output held (`output`): the page's
// reach of the history is copied in the same step as the client becomes the
// reply target, so every event is in the copy or goes to the client; until
// `output` goes the session sends nothing, so the reply leaves first.
async::Task<void> attach_live(SessionManager& manager, const bridge::ReplyTarget& claim, const std::string& session_id,
                              const LiveParts& live, async::AsyncMutex::Guard output, bool thin,
                              bool supports_binary_history) {
  const ClientConnection& client = claim.connection;
  Json preview = co_await live_preview::live_preview_info(session_id, live.identity.cwd, *manager.live_preview);
  records::HistoryPage page;
  std::uint64_t turn_count = 0;
  if (manager.test_hooks.attach_holding) co_await manager.test_hooks.attach_holding(session_id);
  co_await live.state.history_log->attach(output, claim, [&](const std::vector<Json>& events) {
    page = bridge::prepare_history_page(events, thin, std::nullopt, history_turn_page_size());
    turn_count = count_turns(events);
  });
  // Read after the copy: a turn that ended before it is not described as waiting.
  Json description = co_await describe_live_session(live.identity, live.state, turn_count);
  description["live_preview"] = std::move(preview);
  std::optional<Json> pending = manager.pending_permissions->message_for_session(session_id);
  if (manager.test_hooks.attach_replying) co_await manager.test_hooks.attach_replying(session_id);
  send_session_state(manager, client, session_id, page, std::move(description), std::move(pending),
                     supports_binary_history);
}

// The attach to a stored session: its newest turns read from its log, then
// its description as it stands after that read, so the two agree.
async::Task<void> attach_stored(SessionManager& manager, const ClientConnection& client, const std::string& session_id,
                                bool thin, bool supports_binary_history) {
  if (manager.test_hooks.attach_holding) co_await manager.test_hooks.attach_holding(session_id);
  std::optional<records::HistoryPage> page =
      co_await manager.records->read_history_page(session_id, thin, std::nullopt, history_turn_page_size());
  std::optional<Json> stored;
  if (page) stored = manager.records->get_session_description(session_id);
  if (!stored) {
    send_error_message(*manager.outbound, client, session_id, std::string(kSessionNotFound));
    co_return;
  }
  Json description = std::move(*stored);
  if (description.is_object()) {
    auto cwd = description.find("cwd");
    if (cwd != description.end() && cwd->is_string()) {
      std::string folder = cwd->get<std::string>();
      description["live_preview"] = co_await live_preview::live_preview_info(session_id, folder, *manager.live_preview);
    }
  }
  if (manager.test_hooks.attach_replying) co_await manager.test_hooks.attach_replying(session_id);
  send_session_state(manager, client, session_id, *page, std::move(description), std::nullopt,
                     supports_binary_history);
}

// A stored session whose line holds a prompt: the prompt waits to bring it
// back until this attach has answered, and its turn comes here.
async::Task<void> attach_before_prompt(SessionManager& manager, const ClientConnection& client,
                                       const std::string& session_id, std::shared_ptr<SessionLine> line, bool thin,
                                       bool supports_binary_history) {
  std::exception_ptr failed;
  try {
    co_await attach_stored(manager, client, session_id, thin, supports_binary_history);
  } catch (...) {
    failed = std::current_exception();
  }
  {
    auto guard = co_await manager.live_sessions->mutex.lock();
    --line->attaching;
    line->changed.notify_all();
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace

async::Task<void> attach_session(SessionManager& manager, outbound::Sender from, std::string session_id,
                                 bool supports_binary_history, std::optional<std::uint32_t> history_thinning_version) {
  const ClientConnection& client = from.connection;
  const bridge::ReplyTarget claim = claim_of(from);
  {
    auto guard = co_await manager.history_thinning_versions->mutex.lock();
    manager.history_thinning_versions->value.insert_or_assign(client.client_id, history_thinning_version.value_or(0));
  }
  {
    // Kept per client: a client that never announced binary support never
    // gets a frame, whoever attached the session last.
    auto guard = co_await manager.binary_history_clients->mutex.lock();
    if (supports_binary_history) {
      manager.binary_history_clients->value.insert(client.client_id);
    } else {
      manager.binary_history_clients->value.erase(client.client_id);
    }
  }
  const bool thin = history_thinning_version == 1u;
  LiveSessionMap& map = *manager.live_sessions;
  for (;;) {
    std::shared_ptr<bridge::HistoryLog> log;
    std::shared_ptr<SessionLine> waiting;
    {
      auto guard = co_await map.mutex.lock();
      log = session_output(map, session_id);
      if (!log) {
        if (SessionLine* line = line_with_prompt(map, session_id)) {
          bridge::claim(line->attached, claim);
          ++line->attaching;
          waiting = map.lines.at(session_id);
        }
      }
    }
    if (!log && waiting) {
      co_await attach_before_prompt(manager, client, session_id, std::move(waiting), thin, supports_binary_history);
      co_return;
    }
    if (!log) {
      co_await attach_stored(manager, client, session_id, thin, supports_binary_history);
      co_return;
    }
    // Held before the session is looked at again: nothing of it is recorded
    // or sent until the reply has gone.
    async::AsyncMutex::Guard output = co_await log->hold_output();
    std::optional<LiveParts> live;
    {
      auto guard = co_await map.mutex.lock();
      // The session came, went or came back meanwhile: look again.
      if (session_output(map, session_id) != log) continue;
      if (SessionLine* line = line_with_prompt(map, session_id)) bridge::claim(line->attached, claim);
      if (auto it = map.sessions.find(session_id); it != map.sessions.end()) {
        const LiveSession& s = it->second;
        live = LiveParts{{session_id, s.agent_id, s.cwd, s.created_at},
                         {s.persist, s.last_activity_ms, s.history_log, s.agent_surface, s.turn_state}};
      } else {
        // Coming back: its launch's messages come here once it enters, and
        // this reply goes before them.
        bridge::claim(map.launches.at(session_id)->attached, claim);
      }
    }
    if (live) {
      co_await attach_live(manager, claim, session_id, *live, std::move(output), thin, supports_binary_history);
    } else {
      co_await attach_stored(manager, client, session_id, thin, supports_binary_history);
    }
    co_return;
  }
}

async::Task<void> load_session_history(SessionManager& manager, ClientConnection client, std::string session_id,
                                       std::uint64_t before, std::optional<std::uint64_t> /*limit*/) {
  std::optional<HistorySource> source = co_await find_session_history(manager, session_id);
  if (!source) {
    send_error_message(*manager.outbound, client, session_id, std::string(kSessionNotFound));
    co_return;
  }
  const bool thin = co_await client_thins_history(manager, client.client_id);
  // Values of 2^63 and above wrap to negative, which pages nothing.
  const auto position = static_cast<std::int64_t>(before);
  std::optional<records::HistoryPage> page =
      co_await history_page(manager, session_id, *source, thin, position, history_turn_page_size());
  if (!page) {
    send_error_message(*manager.outbound, client, session_id, std::string(kSessionNotFound));
    co_return;
  }
  Json reply{{"t", "session_history"}, {"session_id", session_id}};
  add_history_page_fields(reply, *page);
  log_history_page_built("ws", session_id, position, *page, reply);
  const bool allow_binary = source->live && co_await client_allows_binary_history(manager, client.client_id);
  send_history_payload(*manager.outbound, client, "session_history", session_id, binary_history_gzip_thresholds(),
                       allow_binary, std::move(reply));
}

}  // namespace qv::session
