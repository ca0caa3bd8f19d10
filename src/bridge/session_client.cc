#include "bridge/session_client.h"

#include <utility>

#include <boost/system/system_error.hpp>

#include "bridge/update_event.h"
#include "core/time.h"
#include "outbound/content_block.h"
#include "outbound/daemon_message.h"

namespace qv::bridge {
namespace {

using json::Json;

// The piece a notification carries, its text moved out of `params`; nullopt
// for every other notification, malformed ones included, which take the road
// of handle_update (the same reading, so both agree on what a piece is).
std::optional<TextPiece> take_text_piece(Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto session_id = params.find("sessionId");
  if (session_id == params.end() || !session_id->is_string()) return std::nullopt;
  auto update = params.find("update");
  if (update == params.end() || !update->is_object()) return std::nullopt;
  auto kind = update->find("sessionUpdate");
  if (kind == update->end() || !kind->is_string()) return std::nullopt;
  const std::string& kind_text = kind->get_ref<const std::string&>();
  const char* piece_kind = kind_text == "agent_message_chunk"   ? "text"
                           : kind_text == "agent_thought_chunk" ? "thought"
                                                                : nullptr;
  if (piece_kind == nullptr) return std::nullopt;
  auto content = update->find("content");
  if (content == update->end() || !content->is_object()) return std::nullopt;
  auto type = content->find("type");
  if (type == content->end() || !type->is_string() || type->get_ref<const std::string&>() != "text") {
    return std::nullopt;
  }
  auto text = content->find("text");
  if (text == content->end() || !text->is_string()) return std::nullopt;
  return TextPiece{piece_kind, std::move(text->get_ref<std::string&>())};
}

Json surface_message(const char* tag, std::string_view session_id) {
  Json m = Json::object();
  m["t"] = tag;
  m["session_id"] = std::string(session_id);
  return m;
}

Json list_json(const std::vector<Json>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// Handles the four updates that change the agent surface; false for others.
// Unless `tell`, the surface changes and nothing is sent.
async::Task<bool> handle_surface_update(SessionAcpClient& client, const acp::SessionNotification& n, bool tell) {
  auto& surface = *client.agent_surface;
  std::optional<Json> message;
  if (n.kind == "current_mode_update") {
    std::string mode_id = json_string_field(n.update, "currentModeId");
    std::optional<std::string> name;
    {
      auto guard = co_await surface.mutex.lock();
      acp::set_current_mode(surface.value, mode_id);
      name = surface.value.current_mode;
    }
    message = surface_message("session_mode_update", client.session_id);
    (*message)["mode"] = name ? *name : mode_id;
    (*message)["mode_id"] = mode_id;
  } else if (n.kind == "config_option_update") {
    auto options = acp::read_config_options(member_or_null(n.update, "configOptions"));
    Json list;
    {
      auto guard = co_await surface.mutex.lock();
      acp::set_config_options(surface.value, options);
      list = list_json(surface.value.config_options);
    }
    message = surface_message("session_config_update", client.session_id);
    (*message)["config_options"] = std::move(list);
  } else if (n.kind == "available_commands_update") {
    auto commands = acp::read_available_commands(member_or_null(n.update, "availableCommands"));
    Json list;
    {
      auto guard = co_await surface.mutex.lock();
      acp::set_available_commands(surface.value, commands);
      list = list_json(surface.value.available_commands);
    }
    message = surface_message("session_available_commands_update", client.session_id);
    (*message)["available_commands"] = std::move(list);
  } else if (n.kind == "usage_update") {
    auto usage = acp::read_usage_update(n.update);
    // A report that does not read changes nothing and says nothing.
    if (!usage) co_return true;
    Json copy;
    {
      auto guard = co_await surface.mutex.lock();
      acp::set_usage(surface.value, *usage);
      copy = surface.value.usage ? *surface.value.usage : Json(nullptr);
    }
    message = surface_message("session_usage_update", client.session_id);
    (*message)["usage"] = std::move(copy);
  } else {
    co_return false;
  }
  // Sent after the change: a client that attaches in between is described
  // the new surface, or receives this.
  if (tell) co_await client.history->send(std::move(*message), *client.outbound);
  co_return true;
}

async::Task<void> record_pieces(SessionAcpClient& client, std::vector<TextPiece>& pieces) {
  co_await client.history->record_pieces(client.session_id, pieces, *client.outbound);
  client.last_activity_ms->store(core::now_unix_millis());
  pieces.clear();
}

async::Task<void> record_and_send(SessionAcpClient& client, Json event) {
  co_await record_and_send_event(std::move(event), *client.outbound, *client.history, *client.last_activity_ms);
}

async::Task<void> handle_update(SessionAcpClient& client, const json::Json& params) {
  auto notification = acp::read_session_notification(params);
  if (!notification) co_return;
  if (co_await handle_surface_update(client, *notification, true)) co_return;

  // Text pieces never come here (take_text_piece takes them all), so every
  // event is one that is recorded and sent on its own.
  if (auto event = session_update_to_event(client.session_id, *notification)) {
    co_await record_and_send(client, std::move(*event));
  }

  // The content of a tool call reaches the client as content_block events.
  if (notification->kind == "tool_call" || notification->kind == "tool_call_update") {
    const Json& content = member_or_null(notification->update, "content");
    if (content.is_array()) {
      for (const Json& item : content) {
        if (json_string_field(item, "type") != "content") continue;  // diffs and terminals
        auto block_event = outbound::content_block_message(client.session_id, member_or_null(item, "content"));
        if (block_event) co_await record_and_send(client, std::move(*block_event));
      }
    }
  }
}

// Updates that arrive while the session opens: counted, and kept only as far
// as they change the agent surface.
async::Task<void> hold_back_updates(SessionAcpClient& client, const std::vector<json::Json>& batch) {
  client.opening->dropped.fetch_add(batch.size());
  for (const Json& params : batch) {
    auto notification = acp::read_session_notification(params);
    if (notification) co_await handle_surface_update(client, *notification, false);
  }
}

}  // namespace

async::Task<void> record_and_send_event(json::Json event, outbound::RelayOutbound& outbound, HistoryLog& history,
                                        std::atomic<std::uint64_t>& last_activity_ms) {
  co_await history.record_and_send(std::move(event), outbound);
  last_activity_ms.store(core::now_unix_millis());
}

async::Task<void> record_and_send_event(json::Json event, outbound::RelayOutbound& outbound, HistoryLog& history,
                                        std::atomic<std::uint64_t>& last_activity_ms,
                                        const outbound::ClientConnection& also) {
  co_await history.record_and_send(std::move(event), outbound, &also);
  last_activity_ms.store(core::now_unix_millis());
}

async::Task<void> await_permission_answer(async::OneShotReceiver<PermissionAnswer> answer,
                                          std::vector<acp::PermissionOption> options, acp::Responder responder,
                                          [[maybe_unused]] PermissionEntryGuard entry) {
  std::optional<PermissionAnswer> got;
  try {
    got = co_await answer.recv();
  } catch (const boost::system::system_error&) {
    // The session is ending: the question is withdrawn as cancelled, while
    // the agent still listens.
  }
  acp::PermissionOutcome outcome = choose_permission_outcome(options, got);
  // The agent may have gone meanwhile; then there is nobody to tell.
  responder.respond(acp::request_permission_response_json(outcome));
}

async::Task<acp::HandlerResult> handle_permission_request(std::shared_ptr<SessionAcpClient> client,
                                                          acp::RequestContext request) {
  auto parsed = acp::read_request_permission(request.params);
  if (!parsed) co_return std::unexpected(acp::RpcError::invalid_params(parsed.error()));
  // Nobody may answer a question of an ended session.
  if (client->end && client->end->ended()) {
    co_return std::optional<Json>(
        acp::request_permission_response_json(choose_permission_outcome(parsed->options, std::nullopt)));
  }

  std::string request_id = next_permission_request_id();
  std::vector<acp::PermissionOption> options = parsed->options;
  Json details = acp::request_permission_json(*parsed);
  auto [answer_tx, answer_rx] = async::make_oneshot<PermissionAnswer>();

  Json message = Json::object();
  message["request_id"] = request_id;
  message["session_id"] = client->session_id;
  message["description"] = kPermissionDescription;
  message["details"] = std::move(details);
  message["t"] = "permission_request";

  // Registered before the client can see the question, so no answer can
  // arrive for an id that is not yet known; the guard closes the entry on
  // every way out from here, this handler abandoned included.
  client->pending_permissions->insert(request_id, PendingPermission{message, options, std::move(answer_tx)});
  PermissionEntryGuard entry(client->pending_permissions, request_id);

  // Text still waiting reaches the client before the question.
  co_await record_and_send(*client, std::move(message));

  auto spawned = request.tasks.spawn(
      await_permission_answer(std::move(answer_rx), std::move(options), request.responder, std::move(entry)));
  // A refused task is destroyed unstarted, and its guard closes the entry:
  // the connection is closing, so nobody could answer the agent any more.
  if (!spawned) co_return std::unexpected(acp::RpcError::internal(Json(spawned.error())));
  co_return std::optional<Json>();
}

async::Task<void> handle_session_updates(std::shared_ptr<SessionAcpClient> client, std::vector<json::Json> batch) {
  if (client->end && client->end->silent()) co_return;
  if (client->opening && client->opening->opening.load()) {
    co_await hold_back_updates(*client, batch);
    co_return;
  }
  std::vector<TextPiece> run;
  run.reserve(batch.size());
  for (Json& params : batch) {
    if (auto piece = take_text_piece(params)) {
      run.push_back(std::move(*piece));
      continue;
    }
    // Any other update comes after the text before it.
    if (!run.empty()) co_await record_pieces(*client, run);
    co_await handle_update(*client, params);
  }
  if (!run.empty()) co_await record_pieces(*client, run);
}

async::Task<void> handle_session_update(std::shared_ptr<SessionAcpClient> client, json::Json params) {
  std::vector<json::Json> one;
  one.push_back(std::move(params));
  co_await handle_session_updates(std::move(client), std::move(one));
}


void register_session_client(acp::Connection& connection, std::shared_ptr<SessionAcpClient> client) {
  connection.on_request(std::string(acp::kRequestPermission),
                        [client](acp::RequestContext request) -> async::Task<acp::HandlerResult> {
                          return handle_permission_request(client, std::move(request));
                        });
  connection.on_notifications(std::string(acp::kSessionUpdate),
                              [client](std::vector<json::Json> batch) -> async::Task<void> {
                                return handle_session_updates(client, std::move(batch));
                              });
}

}  // namespace qv::bridge
