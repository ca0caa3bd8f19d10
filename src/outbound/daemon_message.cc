#include "outbound/daemon_message.h"

#include <utility>

#include "protocol/relay_envelope.h"

namespace qv::outbound {
bool is_handshake_reply(const json::Json& payload) {
  if (!payload.is_object()) return false;
  auto t = payload.find("t");
  if (t == payload.end() || !t->is_string()) return false;
  const auto& tag = t->get_ref<const std::string&>();
  return tag == "e2ee_hs2" || tag == "e2ee_error";
}

namespace {

// The message of an envelope written in `text`, its payload at `payload`:
// the places are noted only where the target went out as it is, right
// after the start the sealer looks for.
WsMessage laid_out(std::string text, std::string_view target_client_id, protocol::PayloadSpan payload,
                   bool handshake_reply) {
  const std::size_t target_end = kDaemonMessageStart.size() + target_client_id.size();
  const bool plain_target = text.starts_with(kDaemonMessageStart) && text.size() > target_end &&
                            text.compare(kDaemonMessageStart.size(), target_client_id.size(), target_client_id) == 0 &&
                            text[target_end] == '"';
  WsMessage message = text_message(std::move(text));
  if (plain_target) {
    message.layout = DaemonMessageLayout{.target_size = target_client_id.size(),
                                         .payload_at = payload.at,
                                         .payload_size = payload.size,
                                         .handshake_reply = handshake_reply};
  }
  return message;
}

WsMessage laid_out_message(std::string_view target_client_id, json::Json payload) {
  const bool handshake_reply = is_handshake_reply(payload);
  // Most messages fit: one allocation instead of one per doubling.
  std::string text;
  text.reserve(256);
  const protocol::PayloadSpan payload_span = protocol::write_relay_envelope(
      protocol::daemon_message_envelope(std::string(target_client_id), std::move(payload)), text);
  return laid_out(std::move(text), target_client_id, payload_span, handshake_reply);
}

}  // namespace

WsMessage daemon_message(const ClientConnection& to, json::Json payload) {
  WsMessage message = laid_out_message(to.client_id, std::move(payload));
  message.admission = to.admission;
  return message;
}

std::string daemon_message_text(std::string_view target_client_id, json::Json payload) {
  return laid_out_message(target_client_id, std::move(payload)).data;
}

WsMessage written_daemon_message(const ClientConnection& to,
                                 const std::function<void(std::string& out)>& write_payload) {
  protocol::RelayEnvelope envelope;
  envelope.type = std::string(protocol::envelope_type::kDaemonMessage);
  envelope.target_client_id = to.client_id;
  std::string text;
  protocol::write_relay_envelope(envelope, text);
  // The payload goes where the envelope writer puts it: last, before the
  // closing brace (there is no hint after it).
  text.pop_back();
  text += ",\"payload\":";
  protocol::PayloadSpan payload{.at = text.size()};
  write_payload(text);
  payload.size = text.size() - payload.at;
  text += '}';
  WsMessage message = laid_out(std::move(text), to.client_id, payload, false);
  message.admission = to.admission;
  return message;
}

void send_daemon_message(RelayOutbound& outbound, const ClientConnection& to, json::Json payload) {
  outbound.send(daemon_message(to, std::move(payload)));
}

void send_error_message(RelayOutbound& outbound, const ClientConnection& to, std::optional<std::string> session_id,
                        std::string message) {
  json::Json payload = json::Json::object();
  payload["t"] = "error";
  if (session_id) payload["session_id"] = std::move(*session_id);
  payload["message"] = std::move(message);
  send_daemon_message(outbound, to, std::move(payload));
}

}  // namespace qv::outbound
