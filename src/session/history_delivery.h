// Attaching a client to a session and delivering its history: the newest
// page with the session's description, older pages on request, and the
// shared pieces every history-bearing reply uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/asio.h"
#include "bridge/history_sink.h"
#include "json/json.h"
#include "records/history.h"
#include "records/stored_history.h"
#include "session/session_manager.h"
#include "session/tunables.h"

namespace qv::session {

// Where a session's history is found.
struct HistorySource {
  // The live session's own log; null for a stored session, whose history
  // the record store reads from its log a few turns at a time.
  std::shared_ptr<bridge::HistoryLog> history;
  bool live = false;
};

// None when the session is neither live nor stored. A stored session is
// not read here, and is not made live.
async::Task<std::optional<HistorySource>> find_session_history(SessionManager& manager,
                                                               const std::string& session_id);

// The page that ends before `before` (the newest without it), the whole
// turn around an event, and the detail entries of the turn that starts at
// a position: of a live session from its log, of a stored one from the
// turns they return. None when a stored session went meanwhile.
async::Task<std::optional<records::HistoryPage>> history_page(SessionManager& manager, const std::string& session_id,
                                                              const HistorySource& source, bool thin,
                                                              std::optional<std::int64_t> before, std::uint64_t limit);
async::Task<std::optional<records::TurnRead>> history_turn(SessionManager& manager, const std::string& session_id,
                                                           const HistorySource& source, std::uint64_t event_index);
async::Task<std::optional<records::TurnDetails>> history_turn_details(SessionManager& manager,
                                                                      const std::string& session_id,
                                                                      const HistorySource& source,
                                                                      std::uint64_t turn_start);

// Whether the client's latest attach negotiated history thinning version 1.
async::Task<bool> client_thins_history(SessionManager& manager, const std::string& client_id);

// Whether the client announced binary history frames in its latest attach.
// Kept per client: a client that never announced them never gets a frame,
// whoever attached the session last.
async::Task<bool> client_allows_binary_history(SessionManager& manager, const std::string& client_id);

// Forgets a client's history settings when its connection ends.
async::Task<void> forget_client_history_settings(SessionManager& manager, const std::string& client_id);

// Forgets every client's, when the connection that carried them all ended.
async::Task<void> forget_all_client_history_settings(SessionManager& manager);

// Sends the reply as a binary history frame addressed to the client when that
// is allowed and pays, as a JSON message otherwise. Never waits.
void send_history_payload(Outbound& out, const ClientConnection& to, std::string_view payload_type,
                          std::string_view session_id, const GzipThresholds& thresholds, bool allow_binary,
                          json::Json payload);

// Sets "history", "history_start", "history_total", "has_more_history".
void add_history_page_fields(json::Json& reply, const records::HistoryPage& page);

// INFO "history page built" with the page's figures and the reply's size.
void log_history_page_built(std::string_view transport, std::string_view session_id, std::optional<std::int64_t> before,
                            const records::HistoryPage& page, const json::Json& payload);

// Records the client's history settings, makes its connection the
// session's reply target (unless a message that moves it was sent later)
// and answers "session_state" with the newest page (and a pending
// permission request), at once, from the session as it is: live, or
// stored. An unknown session gets an error. The attacher also gets the
// turn to come: of a session coming back, and of a prompt that waits in the
// session's line (sent before the attach), each after its state.
async::Task<void> attach_session(SessionManager& manager, outbound::Sender from, std::string session_id,
                                 bool supports_binary_history, std::optional<std::uint32_t> history_thinning_version);

// Answers "session_history" with the page that ends before `before`; stored
// histories always answer in JSON. `limit` is accepted for the wire's sake:
// pages are always history_turn_page_size turns.
async::Task<void> load_session_history(SessionManager& manager, ClientConnection client, std::string session_id,
                                       std::uint64_t before, std::optional<std::uint64_t> limit = std::nullopt);

}  // namespace qv::session
