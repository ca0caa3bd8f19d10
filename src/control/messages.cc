#include "control/messages.h"

#include <variant>

#include "json/writer.h"
#include "protocol/wire_event_json.h"

namespace qv::control {

std::expected<AuthLine, json::ReadError> parse_auth_line(std::string_view text) {
  return json::read_text<AuthLine>(text);
}

std::expected<ControlRequest, json::ReadError> parse_control_request(std::string_view text) {
  return json::read_text<ControlRequest>(text);
}

std::expected<Metadata, json::ReadError> parse_local_ipc_metadata(std::string_view text) {
  return json::read_text<Metadata>(text);
}

std::string write_auth_line(std::string_view token) {
  return json::dump(json::to_value(AuthLine{"auth", std::string(token)}));
}

std::string write_control_request(const ControlRequest& request) { return json::dump(json::to_value(request)); }

std::string serialize_local_ipc_metadata(const Metadata& metadata) {
  return json::dump_pretty(json::to_value(metadata)) + "\n";
}

std::string serialize_wire_event(const protocol::WireEvent& event) {
  json::Json value = json::to_value(event);
  // The one optional field a reader must find even when it is absent.
  if (const auto* status = std::get_if<protocol::wire_event::E2eeStatus>(&event)) {
    if (!status->identity_fingerprint) {
      json::Json written = json::Json::object();
      written["event"] = value["event"];
      written["identity_fingerprint"] = nullptr;
      written["devices"] = std::move(value["devices"]);
      value = std::move(written);
    }
  }
  std::string out;
  out.reserve(128);
  json::append(out, value);
  return out;
}

}  // namespace qv::control
