// The control events' wire mapping, apart from the events: only their reader
// and writer need it, and its records' constant tuples cost every source
// that names an event.
#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "protocol/wire_event.h"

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
