// WireEvent: the control channel's event lines as the command-line tool reads them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/error.h"
#include "json/json.h"

namespace qv::protocol {

// A count of things in memory: an unsigned 64-bit value that read errors
// name "usize".
struct Count {
  uint64_t value = 0;
  friend bool operator==(const Count&, const Count&) = default;
};

struct E2eeDeviceStatus {
  std::string device_id;
  std::string device_name;
  bool e2ee = false;
};

namespace wire_event {

struct Pending {
  std::string code;
  std::string expires_at;  // RFC 3339, or "in ~2 min"
  std::optional<std::string> lan_addr;
  std::optional<std::string> relay_origin;
};
struct Accepted {
  std::string device_name;
  std::string machine_name;
};
struct Expired {
  std::string reason;
};
struct Error {
  std::string reason;
};
struct Status {
  std::string version;
  std::string mode;
  uint32_t pid = 0;
  uint64_t uptime_secs = 0;
  std::optional<bool> relay_connected;
  std::optional<std::string> relay_host;
  Count paired_phones;
};
struct ShutdownAck {};
struct E2eeReady {
  std::string payload_b64;
  std::string url;
  std::string daemon_pub_b64;
  std::string expires_at;
};
struct E2eeEnrolled {
  std::string device_name;
  std::vector<std::string> fingerprint;
};
struct E2eeStatus {
  std::optional<std::string> identity_fingerprint;
  std::vector<E2eeDeviceStatus> devices;
};
struct E2eeRotated {};

}  // namespace wire_event

using WireEvent =
    std::variant<wire_event::Pending, wire_event::Accepted, wire_event::Expired, wire_event::Error,
                 wire_event::Status, wire_event::ShutdownAck, wire_event::E2eeReady, wire_event::E2eeEnrolled,
                 wire_event::E2eeStatus, wire_event::E2eeRotated>;

// One event line (already trimmed by the caller); errors carry positions.
std::expected<WireEvent, json::ReadError> read_wire_event(std::string_view line);

std::string_view wire_event_tag(const WireEvent& e);

}  // namespace qv::protocol
