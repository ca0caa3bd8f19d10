// The description of a live session, the write of its record, and the
// recording of its history events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acp/agent_surface.h"
#include "async/asio.h"
#include "json/json.h"
#include "records/record_store.h"
#include "bridge/history_sink.h"
#include "session/locked.h"
#include "session/outbound.h"
#include "session/turn_state.h"

namespace qv::session {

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
std::uint64_t count_turns(const std::vector<json::Json>& events);

json::Json live_session_info_json(std::string_view session_id, std::string_view agent_id, std::string_view cwd,
                                  std::int64_t created_at, std::int64_t updated_at, std::uint64_t turn_count,
                                  const acp::AgentSurface& surface, const TurnState& turn);

inline json::Json live_session_info_json(std::string_view session_id, std::string_view agent_id, std::string_view cwd,
                                         std::int64_t created_at, std::int64_t updated_at,
                                         const std::vector<json::Json>& events, const acp::AgentSurface& surface,
                                         const TurnState& turn) {
  return live_session_info_json(session_id, agent_id, cwd, created_at, updated_at, count_turns(events), surface, turn);
}

// Writes the session's record with the agent's session id, only while the
// persist flag is set. Failures stay inside the store.
async::Task<void> persist_live_session_record(records::SessionRecordStore& store, const SessionIdentity& identity,
                                              const SessionState& state, const std::string& acp_session_id);

// Unix milliseconds as a signed value (0 before 1970).
std::int64_t now_ms();

}  // namespace qv::session
