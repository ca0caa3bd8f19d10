// Messages to one client: any JSON payload wrapped in a "daemon_message"
// relay envelope, with a push-notification hint for a session's permission
// requests and errors. Nothing reports delivery: what cannot be delivered is
// counted by the sink.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "outbound/client_connection.h"
#include "outbound/relay_outbound.h"

namespace qv::outbound {

// Whether the payload is one of the end-to-end-encryption handshake's
// replies ("t" "e2ee_hs2" or "e2ee_error"): the phone must read them without
// a channel, so they are never sealed.
bool is_handshake_reply(const json::Json& payload);

// The compact envelope text {"type":"daemon_message","target_client_id",
// "payload"[,"notify"]}; the target is copied unchanged, also when empty.
// The message notes where its target and payload stand (see
// DaemonMessageLayout), so a seal needs no second reading of the text, and
// carries the connection's admission: it leaves only to that connection.
WsMessage daemon_message(const ClientConnection& to, json::Json payload);
// The envelope's text alone (no connection: it is not sent).
std::string daemon_message_text(std::string_view target_client_id, json::Json payload);

// The same envelope around a payload that `write_payload` writes onto its
// text as compact JSON: a payload too long to build as a value first. It
// carries no notification hint, so the payload must be neither a permission
// request nor an error.
WsMessage written_daemon_message(const ClientConnection& to,
                                 const std::function<void(std::string& out)>& write_payload);

// Queues daemon_message(...) on the sink.
void send_daemon_message(RelayOutbound& outbound, const ClientConnection& to, json::Json payload);

// {"t":"error"[,"session_id"],"message"} to the client; with a session id it
// travels with an "error" notification hint for that session.
void send_error_message(RelayOutbound& outbound, const ClientConnection& to, std::optional<std::string> session_id,
                        std::string message);

}  // namespace qv::outbound
