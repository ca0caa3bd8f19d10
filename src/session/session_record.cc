#include "session/session_record.h"

#include <algorithm>

#include "async/notifier.h"
#include "async/runtime.h"
#include "async/sleep.h"
#include "core/log.h"
#include "core/time.h"
#include "records/record_load.h"
#include "session/live_session.h"
#include "session/log_target.h"

namespace qv::session {

std::int64_t now_ms() { return static_cast<std::int64_t>(core::now_unix_millis()); }

std::uint64_t count_turns(std::span<const json::Json> events) {
  std::uint64_t turns = 0;
  for (const json::Json& e : events) {
    if (!e.is_object()) continue;
    auto t = e.find("t");
    if (t != e.end() && t->is_string() && t->get_ref<const std::string&>() == "user_message") ++turns;
  }
  return turns;
}

json::Json live_session_info_json(std::string_view session_id, std::string_view agent_id, std::string_view cwd,
                                  std::int64_t created_at, std::int64_t updated_at, std::uint64_t turn_count,
                                  const acp::AgentSurface& surface, const TurnState& turn) {
  json::Json info{{"id", session_id},       {"agent_id", agent_id},     {"agent_name", agent_id},
                  {"cwd", cwd},             {"created_at", created_at}, {"updated_at", updated_at},
                  {"waiting", turn.waiting}, {"attached", true},        {"status", "active"},
                  {"turn_count", turn_count}, {"cost_turn", 0},         {"cost_session", 0},
                  {"tracker_mode", "git"}};
  if (turn.waiting && turn.waiting_started_at) info["waiting_started_at"] = *turn.waiting_started_at;
  if (turn.last_turn_started_at) info["last_turn_started_at"] = *turn.last_turn_started_at;
  if (turn.last_turn_finished_at) info["last_turn_finished_at"] = *turn.last_turn_finished_at;
  if (turn.last_turn_duration_ms) info["last_turn_duration_ms"] = *turn.last_turn_duration_ms;
  auto array = [](const std::vector<json::Json>& list) {
    json::Json a = json::Json::array();
    for (const auto& v : list) a.push_back(v);
    return a;
  };
  if (!surface.available_modes.empty()) info["available_modes"] = array(surface.available_modes);
  if (surface.current_mode_id) info["current_mode_id"] = *surface.current_mode_id;
  if (surface.current_mode) info["current_mode"] = *surface.current_mode;
  if (!surface.config_options.empty()) info["config_options"] = array(surface.config_options);
  if (!surface.available_commands.empty()) info["available_commands"] = array(surface.available_commands);
  if (surface.usage) info["usage"] = *surface.usage;
  // The agent is no longer running: described as the record will load.
  if (turn.idle_suspended || turn.agent_gone) records::mark_session_not_live(info);
  return info;
}

async::Task<json::Json> describe_live_session(const SessionIdentity& identity, const SessionState& state,
                                              std::uint64_t turn_count, bool ended) {
  acp::AgentSurface surface;
  {
    auto guard = co_await state.agent_surface->mutex.lock();
    surface = state.agent_surface->value;
  }
  TurnState turn;
  {
    auto guard = co_await state.turn_state->mutex.lock();
    turn = state.turn_state->value;
  }
  json::Json info = live_session_info_json(identity.session_id, identity.agent_id, identity.cwd, identity.created_at,
                                           static_cast<std::int64_t>(state.last_activity_ms->load()), turn_count,
                                           surface, turn);
  if (ended) records::mark_session_not_live(info);
  co_return info;
}

namespace {

// A live history only grows, so its first events stay where they are while
// others are added: they are read a slice at a time, each under its own hold
// of the lock, and a large read never holds up the agent's updates for long.
constexpr std::size_t kHistorySlice = 4096;

async::Task<std::size_t> history_size(bridge::HistoryLog& history) {
  auto guard = co_await history.mutex.lock();
  co_return history.events.size();
}

// Appends events [from, to) of the history to `out`.
async::Task<void> copy_history(bridge::HistoryLog& history, std::size_t from, std::size_t to,
                               std::vector<json::Json>& out) {
  out.reserve(out.size() + (to - from));
  while (from < to) {
    const std::size_t end = std::min(to, from + kHistorySlice);
    auto guard = co_await history.mutex.lock();
    const auto first = history.events.begin();
    out.insert(out.end(), first + static_cast<std::ptrdiff_t>(from), first + static_cast<std::ptrdiff_t>(end));
    from = end;
  }
}

// The "user_message" events among the history's first `to` events.
async::Task<std::uint64_t> count_history_turns(bridge::HistoryLog& history, std::size_t to) {
  std::uint64_t turns = 0;
  for (std::size_t from = 0; from < to;) {
    const std::size_t end = std::min(to, from + kHistorySlice);
    auto guard = co_await history.mutex.lock();
    turns += count_turns(std::span<const json::Json>(history.events).subspan(from, end - from));
    from = end;
  }
  co_return turns;
}

}  // namespace

async::Task<void> persist_live_session_record(records::SessionRecordStore& store, const SessionIdentity& identity,
                                              const SessionState& state, const std::string& acp_session_id) {
  if (!state.persist->load()) co_return;
  std::vector<json::Json> events;
  {
    auto guard = co_await state.history_log->mutex.lock();
    events = state.history_log->events;
  }
  json::Json info = co_await describe_live_session(identity, state, count_turns(events));
  // Checked again under the store's lane, so a delete in between wins.
  co_await store.persist_session_record(std::move(info), std::move(events), acp_session_id, state.persist.get());
}

LiveRecordWriter::LiveRecordWriter(SessionIdentity identity, SessionState state, std::uint64_t stored_events,
                                   std::weak_ptr<LiveSessionMap> live_sessions, std::shared_ptr<SessionLaunch> launch)
    : identity_(std::move(identity)),
      state_(std::move(state)),
      live_sessions_(std::move(live_sessions)),
      launch_(std::move(launch)),
      stored_events_(stored_events) {}

async::Task<void> LiveRecordWriter::set_acp_session_id(std::string acp_session_id) {
  auto serial = co_await mutex_.lock();
  acp_session_id_ = std::move(acp_session_id);
}

async::Task<void> LiveRecordWriter::persist(records::SessionRecordStore& store) {
  if (!state_.persist->load()) co_return;
  auto serial = co_await mutex_.lock();
  if (!closed_) co_await write(store);
}

async::Task<void> LiveRecordWriter::close(records::SessionRecordStore& store) {
  auto serial = co_await mutex_.lock();
  if (closed_) co_return;
  closed_ = true;
  if (state_.persist->load()) co_await write(store);
}

bool LiveRecordWriter::ended() const { return closed_ || (launch_ && launch_->end->ended()); }

async::Task<bool> LiveRecordWriter::owns_record() {
  auto map = live_sessions_.lock();
  if (!map || !launch_) co_return false;
  auto guard = co_await map->mutex.lock();
  auto it = map->launches.find(identity_.session_id);
  co_return it != map->launches.end() && it->second == launch_;
}

async::Task<void> LiveRecordWriter::write(records::SessionRecordStore& store) {
  if (!acp_session_id_ || !co_await owns_record()) co_return;
  bridge::HistoryLog& history = *state_.history_log;
  std::size_t total = co_await history_size(history);
  if (total >= stored_events_) {
    if (!turns_counted_) {
      stored_turns_ = co_await count_history_turns(history, stored_events_);
      turns_counted_ = true;
    }
    std::vector<json::Json> fresh;
    co_await copy_history(history, stored_events_, total, fresh);
    const std::uint64_t turns = stored_turns_ + count_turns(fresh);
    json::Json info = co_await describe_live_session(identity_, state_, turns, ended());
    // The flag is checked again under the store's lane, so a delete in between wins.
    auto appended = co_await store.append_session_record(std::move(info), stored_events_, std::move(fresh),
                                                         acp_session_id_, state_.persist.get());
    if (appended == records::SessionRecordStore::AppendResult::unwanted) co_return;
    if (appended == records::SessionRecordStore::AppendResult::written) {
      stored_events_ = total;
      stored_turns_ = turns;
      co_return;
    }
  }
  // The store's copy fell out of step with this launch's (a failed write, a
  // log cut from outside): the session's history, which is this one,
  // replaces it.
  std::vector<json::Json> events;
  total = co_await history_size(history);
  co_await copy_history(history, 0, total, events);
  const std::uint64_t turns = count_turns(events);
  json::Json info = co_await describe_live_session(identity_, state_, turns, ended());
  co_await store.replace_session_record(std::move(info), std::move(events), acp_session_id_, state_.persist.get());
  stored_events_ = total;
  stored_turns_ = turns;
  turns_counted_ = true;
}

struct TurnPersister::Control {
  async::Notifier wake;
  std::atomic<bool> stopping{false};

  void stop() {
    stopping.store(true);
    wake.notify_all();
  }
};

namespace {

async::Task<void> write_while_turn_runs(std::shared_ptr<TurnPersister::Control> control,
                                        std::shared_ptr<LiveRecordWriter> writer,
                                        std::shared_ptr<records::SessionRecordStore> store,
                                        std::chrono::milliseconds interval, async::OneShotSender<bool> ended) {
  try {
    for (;;) {
      const std::uint64_t seen = control->wake.generation();
      if (control->stopping.load()) break;
      if (co_await async::with_timeout(interval, control->wake.notified_since(seen))) break;
      co_await writer->persist(*store);
    }
  } catch (const std::exception& e) {
    core::log::warn(kTarget, "periodic session record write failed",
                    {{"session_id", writer->identity().session_id}, {"error", e.what()}});
  }
  ended.send(true);
}

}  // namespace

TurnPersister::TurnPersister(asio::any_io_executor executor, std::shared_ptr<LiveRecordWriter> writer,
                             std::shared_ptr<records::SessionRecordStore> store, std::chrono::milliseconds interval)
    : control_(std::make_shared<Control>()) {
  auto [ended_tx, ended_rx] = async::make_oneshot<bool>();
  ended_ = std::move(ended_rx);
  async::spawn(executor,
               write_while_turn_runs(control_, std::move(writer), std::move(store), interval, std::move(ended_tx)));
}

TurnPersister::~TurnPersister() { stop(); }

void TurnPersister::stop() { control_->stop(); }

async::Task<void> TurnPersister::ended() { co_await ended_.recv(); }

}  // namespace qv::session
