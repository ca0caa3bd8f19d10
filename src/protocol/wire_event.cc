#include "protocol/wire_event.h"

#include "protocol/wire_event_json.h"

namespace qv::protocol {

std::expected<WireEvent, json::ReadError> read_wire_event(std::string_view line) {
  return json::read_text<WireEvent>(line);
}

std::string_view wire_event_tag(const WireEvent& e) { return json::tag_of(e); }

}  // namespace qv::protocol
