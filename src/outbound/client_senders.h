// The relay link's own envelopes towards one phone connection or the relay
// itself, queued on the sink: a reply message, the request to drop a
// connection, and a control envelope of a given type. None waits or reports
// delivery; in local mode only the reply reaches anyone (the local router
// delivers nothing but "daemon_message" envelopes).
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"
#include "outbound/client_connection.h"
#include "outbound/relay_outbound.h"
#include "protocol/daemon_message.h"
#include "protocol/relay_envelope.h"

namespace qv::outbound {

// The message as a "daemon_message" envelope for the client (sealed by the
// sink when the client has a channel, except the handshake's replies).
void send_to_client(RelayOutbound& sink, const ClientConnection& to, const protocol::DaemonToClient& message);

// `rest_response` {id, status, body} for the client, its body written
// already (sealed by the sink as every message to a client with a channel).
void send_rest_response(RelayOutbound& sink, const ClientConnection& to, std::string_view request_id,
                        const protocol::WrittenRestResponse& response);

// The admission code's reply the phone reads without a channel (`e2ee_hs2`,
// `e2ee_error`), marked so: the one kind of message that leaves, in the
// clear, to a client not admitted. Nothing else may be sent this way.
void send_admission_reply(RelayOutbound& sink, std::string_view client_id, const protocol::DaemonToClient& message);

// {"type":"close_client","target_client_id":client id,"payload":{"reason":reason}};
// never sealed.
void send_close_client(RelayOutbound& sink, std::string_view client_id, std::string_view reason);

// {"type":type,"payload":payload}: no id, no client ids, no hint; never sealed.
void send_relay_control(RelayOutbound& sink, std::string_view type, json::Json payload);

}  // namespace qv::outbound
