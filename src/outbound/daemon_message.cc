#include "outbound/daemon_message.h"

#include <utility>

#include "protocol/relay_envelope.h"

namespace qv::outbound {

std::string daemon_message_text(std::string_view target_client_id, json::Json payload) {
  std::string text;
  // Most messages fit: one allocation instead of one per doubling.
  text.reserve(256);
  protocol::write_relay_envelope(protocol::daemon_message_envelope(std::string(target_client_id), std::move(payload)),
                                 text);
  return text;
}

void send_daemon_message(RelayOutbound& outbound, std::string_view target_client_id, json::Json payload) {
  outbound.send(text_message(daemon_message_text(target_client_id, std::move(payload))));
}

void send_error_message(RelayOutbound& outbound, std::string_view target_client_id,
                        std::optional<std::string> session_id, std::string message) {
  json::Json payload = json::Json::object();
  payload["t"] = "error";
  if (session_id) payload["session_id"] = std::move(*session_id);
  payload["message"] = std::move(message);
  send_daemon_message(outbound, target_client_id, std::move(payload));
}

}  // namespace qv::outbound
