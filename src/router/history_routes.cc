#include "router/history_routes.h"

#include <utility>
#include <vector>

#include "bridge/history_prep.h"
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
  records::HistoryPage page;
  {
    // The attach path's page: only the tail that a page can reach is copied.
    auto guard = co_await source->history->mutex.lock();
    page = bridge::prepare_history_page(source->history->events, thin, before, session::history_turn_page_size());
  }
  Json reply = Json::object();
  reply["t"] = "session_history";
  reply["session_id"] = session_id;
  session::add_history_page_fields(reply, page);
  session::log_history_page_built("http", session_id, before, page, reply);
  co_return RestResponse{200, std::move(reply)};
}

async::Task<RestResponse> session_turn_route(session::SessionManager& manager, std::string session_id,
                                             std::optional<std::int64_t> event_index) {
  if (!event_index) co_return error_reply(400, "event_index is required");
  std::optional<session::HistorySource> source = co_await session::find_session_history(manager, session_id);
  if (!source) co_return error_reply(404, kUnknownSession);
  std::vector<Json> events;
  {
    auto guard = co_await source->history->mutex.lock();
    events = source->history->events;
  }
  // A negative index reads as a position past any history.
  auto slice = records::slice_turn_history(records::coalesce_history_chunks(events),
                                           static_cast<std::uint64_t>(*event_index));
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
