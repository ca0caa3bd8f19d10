#include "protocol/client_message.h"

#include "protocol/client_message_json.h"

namespace qv::protocol {

std::vector<std::pair<std::string, std::string>> to_daemon::StartSession::config_pairs() const {
  if (!initial_config_values) return {};
  return {initial_config_values->begin(), initial_config_values->end()};
}

ReadResult parse_client_to_daemon_text(std::string_view text) { return json::read_text<ClientToDaemon>(text); }

ReadResult parse_client_to_daemon_bytes(std::string_view bytes) {
  // The text reader works on bytes and refuses invalid UTF-8 itself.
  return json::read_text<ClientToDaemon>(bytes);
}

ReadResult client_to_daemon_from_value(json::Json value) { return json::from_value<ClientToDaemon>(value); }

std::string_view client_message_tag(const ClientToDaemon& m) { return json::tag_of(m); }

json::Json push_platform_to_json(PushPlatform p) { return json::to_value(p); }

}  // namespace qv::protocol
