// WireEvent: the control channel's event lines as the command-line tool reads them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/codec.h"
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

namespace qv::json {

template <>
struct Codec<protocol::Count> {
  static bool read(const Val& v, protocol::Count& out, Ctx& c) {
    switch (v.kind()) {
      case Kind::Uint: out.value = v.uint(); return true;
      case Kind::Int: return invalid_value(c, v, "usize");
      default: return invalid_type(c, v, "usize");
    }
  }
  static void write(Json& out, const protocol::Count& v) { out = v.value; }
};

template <>
struct Record<protocol::E2eeDeviceStatus> {
  using T = protocol::E2eeDeviceStatus;
  static constexpr std::string_view name = "E2eeDeviceStatus";
  static constexpr auto fields =
      std::tuple{req("device_id", &T::device_id), req("device_name", &T::device_name), req("e2ee", &T::e2ee)};
};

#define QV_WIRE_EVENT(Type, ...)                                           \
  template <>                                                              \
  struct Record<protocol::wire_event::Type> {                              \
    using T = protocol::wire_event::Type;                                  \
    static constexpr std::string_view name = #Type;                        \
    static constexpr std::string_view expecting = "struct variant WireEvent::" #Type; \
    static constexpr auto fields = std::tuple{__VA_ARGS__};                \
  };

// Only Pending's two addresses may be cut off the array form; every other
// optional field needs its element (null for absent).
QV_WIRE_EVENT(Pending, req("code", &T::code), req("expires_at", &T::expires_at), dflt("lan_addr", &T::lan_addr),
              dflt("relay_origin", &T::relay_origin))
QV_WIRE_EVENT(Accepted, req("device_name", &T::device_name), req("machine_name", &T::machine_name))
QV_WIRE_EVENT(Expired, req("reason", &T::reason))
QV_WIRE_EVENT(Error, req("reason", &T::reason))
QV_WIRE_EVENT(Status, req("version", &T::version), req("mode", &T::mode), req("pid", &T::pid),
              req("uptime_secs", &T::uptime_secs), opt("relay_connected", &T::relay_connected),
              opt("relay_host", &T::relay_host), req("paired_phones", &T::paired_phones))
QV_WIRE_EVENT(ShutdownAck)
QV_WIRE_EVENT(E2eeReady, req("payload_b64", &T::payload_b64), req("url", &T::url),
              req("daemon_pub_b64", &T::daemon_pub_b64), req("expires_at", &T::expires_at))
QV_WIRE_EVENT(E2eeEnrolled, req("device_name", &T::device_name), req("fingerprint", &T::fingerprint))
QV_WIRE_EVENT(E2eeStatus, opt("identity_fingerprint", &T::identity_fingerprint), req("devices", &T::devices))
QV_WIRE_EVENT(E2eeRotated)

#undef QV_WIRE_EVENT

template <>
struct Tagged<protocol::WireEvent> {
  static constexpr std::string_view key = "event";
  static constexpr std::string_view name = "WireEvent";
  static constexpr std::array<std::string_view, 10> tags = {
      "pending", "accepted",   "expired",       "error",       "status",
      "shutdown_ack", "e2ee_ready", "e2ee_enrolled", "e2ee_status", "e2ee_rotated"};
};

}  // namespace qv::json
