// The daemon's answers to what a session's agent sends on its own: the
// permission request ("session/request_permission") and the session updates
// ("session/update"). Together they are the session's client of the agent
// connection, registered by the session driver:
//
//   auto client = std::make_shared<SessionAcpClient>(SessionAcpClient{
//       session_id, outbound, pending_permissions, agent_surface, history,
//       last_activity_ms});
//   register_session_client(connection, client);
//   ... co_await connection.run(driver_main(...));
//   pending_permissions->remove_session(session_id);   // optional: the waiting
//                                                      // tasks also clean up
//
// Every message goes to the session's reply target through the outbound sink,
// recorded and sent by the session's history log in one step (history_sink.h).
// The agent surface's lock is never held across one of the log's operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acp/agent_surface.h"
#include "acp/connection.h"
#include "acp/protocol.h"
#include "async/asio.h"
#include "async/oneshot.h"
#include "bridge/history_sink.h"
#include "bridge/locked.h"
#include "bridge/permission_registry.h"
#include "bridge/session_end.h"
#include "json/json.h"
#include "outbound/client_connection.h"
#include "outbound/relay_outbound.h"

namespace qv::bridge {

inline constexpr std::string_view kPermissionDescription = "Agent requested permission";

// Holds back a session's updates while the session is being opened: an
// agent that loads a session replays the conversation as updates, which the
// session has recorded and sent already. They are neither recorded nor sent;
// only what they say of the agent's surface is kept, silently.
struct OpeningGate {
  std::atomic<bool> opening{true};
  std::atomic<std::uint64_t> dropped{0};  // updates held back so far
};

struct SessionAcpClient {
  std::string session_id;  // the daemon's id of the session, not the agent's
  std::shared_ptr<outbound::RelayOutbound> outbound;
  std::shared_ptr<PermissionRegistry> pending_permissions;  // one per daemon run
  std::shared_ptr<Locked<acp::AgentSurface>> agent_surface;
  // The history, the reply target and the text not yet sent.
  std::shared_ptr<HistoryLog> history;
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity_ms;  // Unix ms, read by the idle reaper
  std::shared_ptr<OpeningGate> opening;  // none: every update goes through
  std::shared_ptr<SessionEnd> end;        // none: the session never ends under it
};

// Registers the two handlers on the connection (call before it runs).
void register_session_client(acp::Connection& connection, std::shared_ptr<SessionAcpClient> client);

// Opens a new "perm-..." request id in the registry, flushes pending text, records and sends
// {"request_id","session_id","description","details","t":"permission_request"}
// to the reply target, and leaves the agent's answer to a task on the
// connection. An unreadable request is refused as invalid params; a closing
// connection gives an internal error (and the entry is closed again). Once
// the session has ended the agent is answered "cancelled" at once.
async::Task<acp::HandlerResult> handle_permission_request(std::shared_ptr<SessionAcpClient> client,
                                                          acp::RequestContext request);

// Turns updates, in order, into surface messages, history events and
// coalesced text. The text pieces among them are recorded and coalesced a
// run at a time, in one operation of the history log. Never fails towards
// the agent; updates that do not read are ignored. While the client's
// opening gate is shut, updates are only counted, and surface updates
// applied without a message. After a delete they are dropped.
async::Task<void> handle_session_updates(std::shared_ptr<SessionAcpClient> client, std::vector<json::Json> batch);
// The same for one update.
async::Task<void> handle_session_update(std::shared_ptr<SessionAcpClient> client, json::Json params);

// Records the event and sends it to the session's reply target in one step
// (text still pending goes first), and stamps the last activity. The session
// driver uses it for its own events too.
async::Task<void> record_and_send_event(json::Json event, outbound::RelayOutbound& outbound, HistoryLog& history,
                                        std::atomic<std::uint64_t>& last_activity_ms);
// The same, and to `also` when that is another connection than the reply
// target (a prompt's "user_message" reaches its sender either way).
async::Task<void> record_and_send_event(json::Json event, outbound::RelayOutbound& outbound, HistoryLog& history,
                                        std::atomic<std::uint64_t>& last_activity_ms,
                                        const outbound::ClientConnection& also);

// Closes its registry entry when the waiting task ends for any reason.
class PermissionEntryGuard {
 public:
  PermissionEntryGuard(std::shared_ptr<PermissionRegistry> registry, std::string request_id)
      : registry_(std::move(registry)), request_id_(std::move(request_id)) {}
  PermissionEntryGuard(PermissionEntryGuard&& o) noexcept = default;
  PermissionEntryGuard& operator=(PermissionEntryGuard&&) = delete;
  ~PermissionEntryGuard() {
    if (registry_) registry_->remove(request_id_);
  }

 private:
  std::shared_ptr<PermissionRegistry> registry_;
  std::string request_id_;
};

// Waits (without a time limit) for the answer, then answers the agent with
// the chosen option or cancelled; cancelled too when the wait is cancelled
// (the connection winding down), so the agent is not left asking.
async::Task<void> await_permission_answer(async::OneShotReceiver<PermissionAnswer> answer,
                                          std::vector<acp::PermissionOption> options, acp::Responder responder,
                                          PermissionEntryGuard entry);

}  // namespace qv::bridge
