// On-demand history of one turn: the heavy payloads that thinning left out
// of a client's pages, and the whole turn around one event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "async/asio.h"
#include "json/json.h"
#include "records/history_thinning.h"
#include "session/session_manager.h"

namespace qv::session {

// Answers "turn_detail" with the detail entries of the turn that starts at
// `turn_start_index`, or one "turn_detail_error". Only clients that
// negotiated history thinning version 1 may ask.
async::Task<void> load_turn_detail(SessionManager& manager, ClientConnection client, std::string session_id,
                                   std::string request_id, std::uint64_t turn_start_index);

// Answers "session_turn" with the complete, unthinned turn containing
// `event_index`, or an error message.
async::Task<void> load_session_turn(SessionManager& manager, ClientConnection client, std::string session_id,
                                    std::uint64_t event_index);

json::Json build_turn_detail_error(const std::string& session_id, const std::string& request_id, std::string_view code,
                                   std::string_view message);

// [{"detail_ref", "payload"}, ...] in the entries' order.
json::Json build_turn_detail_entries(std::vector<records::DetailEntry> entries);

}  // namespace qv::session
