// The description of a live session, the write of its record, and the
// recording of its history events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acp/agent_surface.h"
#include "async/asio.h"
#include "async/mutex.h"
#include "async/oneshot.h"
#include "json/json.h"
#include "records/record_store.h"
#include "bridge/history_sink.h"
#include "session/locked.h"
#include "session/outbound.h"
#include "session/turn_state.h"

namespace qv::session {

struct LiveSessionMap;
struct SessionLaunch;

struct SessionIdentity {
  std::string session_id;
  std::string agent_id;
  std::string cwd;
  std::int64_t created_at = 0;
};

// The shared parts of a live session that its record is built from.
struct SessionState {
  std::shared_ptr<std::atomic<bool>> persist;
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity_ms;
  std::shared_ptr<bridge::HistoryLog> history_log;
  SharedLocked<acp::AgentSurface> agent_surface;
  SharedLocked<TurnState> turn_state;
};

// The number of "user_message" events.
std::uint64_t count_turns(std::span<const json::Json> events);

json::Json live_session_info_json(std::string_view session_id, std::string_view agent_id, std::string_view cwd,
                                  std::int64_t created_at, std::int64_t updated_at, std::uint64_t turn_count,
                                  const acp::AgentSurface& surface, const TurnState& turn);

inline json::Json live_session_info_json(std::string_view session_id, std::string_view agent_id, std::string_view cwd,
                                         std::int64_t created_at, std::int64_t updated_at,
                                         const std::vector<json::Json>& events, const acp::AgentSurface& surface,
                                         const TurnState& turn) {
  return live_session_info_json(session_id, agent_id, cwd, created_at, updated_at, count_turns(events), surface, turn);
}

// The description of the live session as it stands, for a history of
// `turn_count` turns; `ended`: as no longer running. Its agent surface and
// turn state are each read under their own lock, one after the other.
async::Task<json::Json> describe_live_session(const SessionIdentity& identity, const SessionState& state,
                                              std::uint64_t turn_count, bool ended = false);

// Writes the session's record with the agent's session id, only while the
// persist flag is set. Failures stay inside the store.
async::Task<void> persist_live_session_record(records::SessionRecordStore& store, const SessionIdentity& identity,
                                              const SessionState& state, const std::string& acp_session_id);

// Writes one live session's record, as persist_live_session_record does,
// but hands the store only the events it does not hold yet: it remembers how
// much of the history the store has, and its writes run one at a time, so
// that count stays true whoever writes (the driver, the turn's periodic
// write, the shutdown drain). Only the session's current launch writes: a
// launch that is no longer the session's could only overwrite, or mix into,
// what a newer one stored. The launch's end closes the writer.
class LiveRecordWriter {
 public:
  // `stored_events`: how many leading events of the history the store holds
  // already (a resurrected session's history begins as a copy of its
  // record); `launch`: the launch writing, while it is the session's one in
  // `live_sessions`.
  LiveRecordWriter(SessionIdentity identity, SessionState state, std::uint64_t stored_events,
                   std::weak_ptr<LiveSessionMap> live_sessions, std::shared_ptr<SessionLaunch> launch);

  const SessionIdentity& identity() const { return identity_; }

  // The agent's session id, once the agent's session is open. Until then
  // nothing is written: the history has not changed since the record was
  // last written, and the record must keep the id the next restore asks for.
  async::Task<void> set_acp_session_id(std::string acp_session_id);

  // Only while the persist flag is set; failures stay inside the store.
  async::Task<void> persist(records::SessionRecordStore& store);

  // The launch's last write, once a write under way has finished: the
  // session described as no longer running. Nothing is written afterwards.
  async::Task<void> close(records::SessionRecordStore& store);

 private:
  // With `mutex_` held.
  async::Task<void> write(records::SessionRecordStore& store);
  // Whether the launch is still the session's (the token a write needs).
  async::Task<bool> owns_record();
  // Ended by a client, or closed: the record no longer describes a running session.
  bool ended() const;

  async::AsyncMutex mutex_;  // one write at a time; guards the fields below
  const SessionIdentity identity_;
  const SessionState state_;
  const std::weak_ptr<LiveSessionMap> live_sessions_;
  const std::shared_ptr<SessionLaunch> launch_;
  std::optional<std::string> acp_session_id_;
  std::uint64_t stored_events_;
  std::uint64_t stored_turns_ = 0;  // "user_message" events among those
  bool turns_counted_ = false;      // stored_turns_ is known
  bool closed_ = false;
};

// While a turn runs, writes the session's record every `interval`, so that a
// crash costs at most about one interval of what the client was sent:
//
//   TurnPersister ticker(executor, writer, store, std::chrono::milliseconds(turn_persist_ms()));
//   auto reply = co_await ...;   // the turn
//   ticker.stop();               // or leave it to the destructor
//
// Stopping does not wait for a write under way: the turn's own write after
// it waits its turn at the writer instead.
class TurnPersister {
 public:
  TurnPersister(asio::any_io_executor executor, std::shared_ptr<LiveRecordWriter> writer,
                std::shared_ptr<records::SessionRecordStore> store, std::chrono::milliseconds interval);
  TurnPersister(const TurnPersister&) = delete;
  TurnPersister& operator=(const TurnPersister&) = delete;
  ~TurnPersister();

  // No write starts from now on.
  void stop();
  // Completes once the last write has finished (after stop()).
  async::Task<void> ended();

  struct Control;

 private:
  std::shared_ptr<Control> control_;
  async::OneShotReceiver<bool> ended_;
};

// Unix milliseconds as a signed value (0 before 1970).
std::int64_t now_ms();

}  // namespace qv::session
