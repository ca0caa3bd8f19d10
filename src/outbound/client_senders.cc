#include "outbound/client_senders.h"

#include "json/writer.h"
#include "outbound/daemon_message.h"
#include "protocol/relay_envelope.h"

namespace qv::outbound {

void send_to_client(RelayOutbound& sink, const ClientConnection& to, const protocol::DaemonToClient& message) {
  // The message writer cannot fail, so there is no unsent case to report.
  send_daemon_message(sink, to, protocol::serialize_daemon_to_client(message));
}

void send_rest_response(RelayOutbound& sink, const ClientConnection& to, std::string_view request_id,
                        const protocol::WrittenRestResponse& response) {
  // As serialize_daemon_to_client writes its RestResponse: "t", then "id",
  // "status" and "body".
  sink.send(written_daemon_message(to, [&](std::string& out) {
    out += R"({"t":"rest_response","id":)";
    json::append_string(out, request_id);
    out += ',';
    protocol::append_rest_response_members(out, response);
    out += '}';
  }));
}

void send_admission_reply(RelayOutbound& sink, std::string_view client_id, const protocol::DaemonToClient& message) {
  WsMessage reply = daemon_message(ClientConnection{std::string(client_id)}, protocol::serialize_daemon_to_client(message));
  // Addressed to the id's connection as it stands, admitted or not.
  reply.admission.reset();
  reply.admission_reply = true;
  sink.send(std::move(reply));
}

void send_close_client(RelayOutbound& sink, std::string_view client_id, std::string_view reason) {
  protocol::RelayEnvelope envelope;
  envelope.type = std::string(protocol::envelope_type::kCloseClient);
  envelope.target_client_id = std::string(client_id);
  envelope.payload = json::Json::object({{"reason", std::string(reason)}});
  sink.send(relay_envelope_message(protocol::write_relay_envelope(envelope)));
}

void send_relay_control(RelayOutbound& sink, std::string_view type, json::Json payload) {
  protocol::RelayEnvelope envelope;
  envelope.type = std::string(type);
  envelope.payload = std::move(payload);
  sink.send(relay_envelope_message(protocol::write_relay_envelope(envelope)));
}

}  // namespace qv::outbound
