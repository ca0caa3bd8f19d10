#include "router/history_routes.h"

#include <utility>

#include "records/history.h"
#include "session/history_delivery.h"
#include "session/tunables.h"

namespace qv::router {

namespace {

using json::Json;

constexpr std::string_view kUnknownSession = "session not found";

}  // namespace

async::Task<RestResponse> session_history_route(session::SessionManager& manager, std::string session_id,
                                                std::optional<std::int64_t> before, bool thin) {
  std::optional<session::HistorySource> source = co_await session::find_session_history(manager, session_id);
  if (!source) co_return error_reply(404, kUnknownSession);
  std::optional<records::HistoryPage> page =
      co_await session::history_page(manager, session_id, *source, thin, before, session::history_turn_page_size());
  if (!page) co_return error_reply(404, kUnknownSession);
  Json reply = Json::object();
  reply["t"] = "session_history";
  reply["session_id"] = session_id;
  session::add_history_page_fields(reply, *page);
  session::log_history_page_built("http", session_id, before, *page, reply);
  co_return RestResponse{200, std::move(reply)};
}

async::Task<RestResponse> session_turn_route(session::SessionManager& manager, std::string session_id,
                                             std::optional<std::int64_t> event_index) {
  if (!event_index) co_return error_reply(400, "event_index is required");
  std::optional<session::HistorySource> source = co_await session::find_session_history(manager, session_id);
  if (!source) co_return error_reply(404, kUnknownSession);
  // A negative index reads as a position past any history.
  std::optional<records::TurnRead> read =
      co_await session::history_turn(manager, session_id, *source, static_cast<std::uint64_t>(*event_index));
  if (!read) co_return error_reply(404, kUnknownSession);
  records::TurnRead& slice = *read;
  if (!slice) {
    co_return error_reply(409, slice.error() == records::TurnSliceError::NotComplete
                                   ? "Session turn is not complete yet"
                                   : "Session turn is no longer available");
  }
  Json history = Json::array();
  for (Json& event : slice->history) history.push_back(std::move(event));
  Json reply = Json::object();
  reply["t"] = "session_turn";
  reply["session_id"] = session_id;
  reply["history"] = std::move(history);
  reply["history_start"] = slice->history_start;
  reply["history_total"] = slice->history_total;
  reply["has_more_history"] = slice->has_more_history;
  reply["event_index"] = slice->event_index;
  co_return RestResponse{200, std::move(reply)};
}

}  // namespace qv::router
