#include "outbound/daemon_message.h"

#include <utility>

#include "json/writer.h"
#include "protocol/relay_envelope.h"

namespace qv::outbound {
bool is_handshake_reply(const json::Json& payload) {
  if (!payload.is_object()) return false;
  auto t = payload.find("t");
  if (t == payload.end() || !t->is_string()) return false;
  const auto& tag = t->get_ref<const std::string&>();
  return tag == "e2ee_hs2" || tag == "e2ee_error";
}

WsMessage daemon_message(std::string_view target_client_id, json::Json payload) {
  std::optional<protocol::NotifyHint> notify = protocol::notify_hint_for(payload);
  // Most messages fit: one allocation instead of one per doubling.
  std::string text;
  text.reserve(256);
  // The members as write_relay_envelope lays them out, with the places noted.
  text += kDaemonMessageStart.substr(0, kDaemonMessageStart.size() - 1);
  json::append_string(text, target_client_id);
  const bool plain_target = text.size() == kDaemonMessageStart.size() + target_client_id.size() + 1;
  text += R"(,"payload":)";
  const std::size_t payload_at = text.size();
  json::append(text, payload);
  const std::size_t payload_size = text.size() - payload_at;
  if (notify) {
    text += R"(,"notify":)";
    protocol::write_notify_hint(*notify, text);
  }
  text += '}';
  WsMessage message = text_message(std::move(text));
  if (plain_target) {
    message.layout = DaemonMessageLayout{.target_size = target_client_id.size(),
                                         .payload_at = payload_at,
                                         .payload_size = payload_size,
                                         .handshake_reply = is_handshake_reply(payload)};
  }
  return message;
}

std::string daemon_message_text(std::string_view target_client_id, json::Json payload) {
  return daemon_message(target_client_id, std::move(payload)).data;
}

void send_daemon_message(RelayOutbound& outbound, std::string_view target_client_id, json::Json payload) {
  outbound.send(daemon_message(target_client_id, std::move(payload)));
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
