#include "router/session_routes.h"

#include <set>
#include <utility>
#include <vector>

#include "bridge/history_prep.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "live_preview/live_preview_info.h"
#include "outbound/client_connection.h"
#include "records/orderings.h"
#include "session/ending.h"
#include "session/session_record.h"
#include "session/start_session.h"

namespace qv::router {

namespace {

using json::Json;

// A live session's description as its owner would give it now, without its
// live preview. Only the turns are counted: no copy of the history under
// the map lock.
async::Task<Json> describe_live_session(const std::string& session_id, const session::LiveSession& live) {
  std::uint64_t turns = 0;
  {
    auto guard = co_await live.history_log->mutex.lock();
    turns = session::count_turns(live.history_log->events);
  }
  // Named before the co_await: g++ 12 destroys a braced temporary's string
  // twice when it is built inside the awaited call.
  const session::SessionIdentity identity{session_id, live.agent_id, live.cwd, live.created_at};
  const session::SessionState state{live.persist, live.last_activity_ms, live.history_log, live.agent_surface,
                                    live.turn_state};
  co_return co_await session::describe_live_session(identity, state, turns);
}

session::StartOptions start_options(const Body& body) {
  session::StartOptions options;
  options.persist = body_flag(body, "persist", true);
  options.launch_mode = body_text(body, "launch_mode");
  options.initial_model = body_text(body, "initial_model");
  options.initial_mode_id = body_text(body, "initial_mode_id");
  if (const Json* values = body_object(body, "initial_config_values")) {
    for (auto it = values->begin(); it != values->end(); ++it) {
      if (it->is_string()) options.initial_config_values.emplace_back(it.key(), it->get<std::string>());
    }
  }
  return options;
}

RestResponse start_failure_reply(const std::string& error) {
  constexpr std::string_view kInvalidCwd = "invalid_cwd:";
  std::string_view message = error;
  if (!message.starts_with(kInvalidCwd)) return coded_error_reply(500, "session_start_failed", error);
  while (message.starts_with(kInvalidCwd)) message.remove_prefix(kInvalidCwd.size());
  return coded_error_reply(400, "invalid_cwd", core::trim_unicode_whitespace(message));
}

}  // namespace

json::Json ListedSession::description() && {
  Json out = stored ? stored->read() : std::move(live);
  if (!live_preview.is_null()) out["live_preview"] = std::move(live_preview);
  return out;
}

async::Task<std::vector<ListedSession>> list_session_entries(session::SessionManager& manager,
                                                             const async::Share& share) {
  // Each listed session's folder, when it takes a live preview: the live
  // previews of all of them are read afterwards, at one moment of the registry.
  std::vector<std::size_t> previewed;
  std::vector<live_preview::PreviewFolder> folders;
  std::vector<Json> live_descriptions;
  {
    auto guard = co_await manager.live_sessions->mutex.lock();
    for (const auto& [session_id, live] : manager.live_sessions->sessions) {
      previewed.push_back(live_descriptions.size());
      folders.push_back({session_id, live.cwd});
      live_descriptions.push_back(co_await describe_live_session(session_id, live));
    }
  }
  std::set<std::string> live_ids;
  bridge::collect_object_ids(live_descriptions, live_ids);
  std::vector<ListedSession> list;
  for (Json& description : live_descriptions) list.push_back({.live = std::move(description)});
  // The store's descriptions stay as it keeps them: the keys the listing
  // reads were taken from each when it was kept.
  for (auto& stored : manager.records->list_kept_descriptions()) {
    if (stored->id && live_ids.contains(*stored->id)) continue;
    if (stored->id && stored->cwd) {
      previewed.push_back(list.size());
      folders.push_back({*stored->id, *stored->cwd});
    }
    list.push_back({.stored = std::move(stored)});
  }
  std::vector<Json> previews = co_await live_preview::live_preview_infos(std::move(folders), *manager.live_preview);
  for (std::size_t i = 0; i < previewed.size(); ++i) list[previewed[i]].live_preview = std::move(previews[i]);

  // Named before the co_await: g++ 12 mis-destroys a temporary built in
  // the full expression that awaits.
  auto sort = [&list] {
    std::vector<records::UpdatedAtThenIdKey> keys;
    keys.reserve(list.size());
    for (const ListedSession& listed : list) {
      if (!listed.stored) {
        keys.push_back(records::updated_at_then_id_key(listed.live));
      } else {
        const auto& id = listed.stored->id;
        keys.push_back({listed.stored->updated_at, id ? std::string_view(*id) : std::string_view{}});
      }
    }
    std::vector<ListedSession> sorted;
    sorted.reserve(list.size());
    for (std::size_t i : records::stable_order_by_updated_at_then_id(keys)) sorted.push_back(std::move(list[i]));
    return sorted;
  };
  async::Share whose = share;
  co_return co_await async::run_blocking(std::move(whose), std::move(sort));
}

async::Task<RestResponse> list_sessions(session::SessionManager& manager, const async::Share& share) {
  std::vector<ListedSession> listed = co_await list_session_entries(manager, share);
  auto describe = [&listed] {
    Json body = Json::array();
    auto& array = body.get_ref<Json::array_t&>();
    array.reserve(listed.size());
    for (ListedSession& session : listed) array.push_back(std::move(session).description());
    return body;
  };
  async::Share whose = share;
  Json body = co_await async::run_blocking(std::move(whose), std::move(describe));
  co_return RestResponse{200, std::move(body)};
}

async::Task<RestResponse> start_session_route(session::SessionManager& manager, Body body) {
  std::optional<std::string> agent_id = body_text(body, "agent_id");
  std::optional<std::string> cwd = body_text(body, "cwd");
  if (!agent_id || !cwd) co_return error_reply(400, "agent_id and cwd are required");
  const std::string session_id = body_text(body, "session_id").value_or(core::new_uuid_v4());
  const std::int64_t created_at = session::now_ms();
  // No phone's connection asked: the session speaks to none until one attaches.
  // Named before the co_await: g++ 12 destroys a braced temporary's string
  // twice when it is built inside the awaited call.
  outbound::ClientConnection no_phone{"rest-" + session_id};
  auto started = co_await session::start_session(manager, std::move(no_phone), session_id, *agent_id, std::move(*cwd),
                                                 start_options(body), created_at, session::StartReturns::once_entered);
  if (!started) co_return start_failure_reply(started.error());

  Json description = session::live_session_info_json(session_id, *agent_id, *started, created_at, created_at,
                                                     std::uint64_t{0}, acp::AgentSurface{}, session::TurnState{});
  description["live_preview"] = co_await live_preview::live_preview_info(session_id, *started, *manager.live_preview);
  Json reply = Json::object();
  reply["t"] = "session_started";
  reply["session_id"] = session_id;
  reply["session"] = std::move(description);
  co_return RestResponse{200, std::move(reply)};
}

async::Task<RestResponse> delete_session_route(session::SessionManager& manager, std::string session_id) {
  if (auto deleted = co_await session::delete_live_session(manager, session_id); !deleted) {
    co_return coded_error_reply(500, "session_delete_failed", deleted.error());
  }
  co_return ok_reply("session_id", session_id);
}

async::Task<RestResponse> commit_session_route(session::SessionManager& manager, std::string session_id) {
  {
    auto guard = co_await manager.live_sessions->mutex.lock();
    auto it = manager.live_sessions->sessions.find(session_id);
    if (it != manager.live_sessions->sessions.end()) it->second.persist->store(true);
  }
  co_return ok_reply("session_id", session_id);
}

async::Task<RestResponse> cancel_session_route(session::SessionManager& manager, std::string session_id, Body body) {
  if (auto ended = co_await session::cancel_live_session(manager, session_id, body_flag(body, "persist", true)); !ended) {
    co_return coded_error_reply(500, "session_delete_failed", ended.error());
  }
  co_return ok_reply("session_id", session_id);
}

}  // namespace qv::router
