#include "session/turn_detail.h"

#include <utility>

#include "records/history.h"
#include "session/history_delivery.h"
#include "session/tunables.h"

namespace qv::session {
namespace {

using json::Json;

constexpr std::string_view kUnknownSession = "Session not found or no longer running";

}  // namespace

Json build_turn_detail_error(const std::string& session_id, const std::string& request_id, std::string_view code,
                             std::string_view message) {
  return Json{{"t", "turn_detail_error"},
              {"session_id", session_id},
              {"request_id", request_id},
              {"code", code},
              {"message", message}};
}

Json build_turn_detail_entries(std::vector<records::DetailEntry> entries) {
  Json details = Json::array();
  for (records::DetailEntry& entry : entries) {
    details.push_back(Json{{"detail_ref", std::move(entry.id)}, {"payload", std::move(entry.payload)}});
  }
  return details;
}

async::Task<void> load_turn_detail(SessionManager& manager, ClientConnection client, std::string session_id,
                                   std::string request_id, std::uint64_t turn_start_index) {
  Outbound& out = *manager.outbound;
  auto refuse = [&](std::string_view code, std::string_view message) {
    send_daemon_message(out, client, build_turn_detail_error(session_id, request_id, code, message));
  };
  std::optional<HistorySource> source = co_await find_session_history(manager, session_id);
  if (!source) {
    refuse("unauthorized", kUnknownSession);
    co_return;
  }
  if (!co_await client_thins_history(manager, client.client_id)) {
    refuse("capability", "Connection did not negotiate history_thinning_version 1");
    co_return;
  }
  std::optional<records::TurnDetails> read =
      co_await history_turn_details(manager, session_id, *source, turn_start_index);
  if (!read) {
    refuse("unauthorized", kUnknownSession);
    co_return;
  }
  records::TurnDetails& details = *read;
  if (!details) {
    if (details.error() == records::TurnDetailError::OutOfRange) {
      refuse("range", "turn_start_index out of range");
    } else {
      refuse("not_turn_start", "turn_start_index is not a user_message");
    }
    co_return;
  }
  Json reply{{"t", "turn_detail"},
             {"session_id", session_id},
             {"request_id", request_id},
             {"turn_start_index", turn_start_index}};
  reply["details"] = build_turn_detail_entries(std::move(*details));
  send_daemon_message(out, client, std::move(reply));
}

async::Task<void> load_session_turn(SessionManager& manager, ClientConnection client, std::string session_id,
                                    std::uint64_t event_index) {
  Outbound& out = *manager.outbound;
  std::optional<HistorySource> source = co_await find_session_history(manager, session_id);
  if (!source) {
    send_error_message(out, client, session_id, std::string(kUnknownSession));
    co_return;
  }
  std::optional<records::TurnRead> read = co_await history_turn(manager, session_id, *source, event_index);
  if (!read) {
    send_error_message(out, client, session_id, std::string(kUnknownSession));
    co_return;
  }
  records::TurnRead& slice = *read;
  if (!slice) {
    send_error_message(out, client, session_id,
                       slice.error() == records::TurnSliceError::NotComplete ? "Session turn is not complete yet"
                                                                              : "Session turn is no longer available");
    co_return;
  }
  Json history = Json::array();
  for (Json& event : slice->history) history.push_back(std::move(event));
  Json reply{{"t", "session_turn"},
             {"session_id", session_id},
             {"history", std::move(history)},
             {"history_start", slice->history_start},
             {"history_total", slice->history_total},
             {"has_more_history", slice->has_more_history},
             {"event_index", slice->event_index}};
  const bool allow_binary = source->live && co_await client_allows_binary_history(manager, client.client_id);
  send_history_payload(out, client, "session_turn", session_id, binary_history_gzip_thresholds(), allow_binary,
                       std::move(reply));
}

}  // namespace qv::session
