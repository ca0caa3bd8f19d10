// What travels over a control connection besides the events: the tool's
// authentication line and request line, the metadata file `local_ipc.json`,
// and the daemon's writer of event lines (the reader is
// protocol::read_wire_event). Every line is one compact JSON object and "\n".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "json/error.h"
#include "protocol/wire_event.h"

namespace qv::control {

// The tool's first line; the daemon accepts only `t` "auth" and its token.
struct AuthLine {
  std::string t;
  std::string token;  // a secret: never logged
};

struct ControlRequest {
  std::string cmd;
  bool local = false;  // for "pair": pairing on the local network
};

// `local_ipc.json`.
struct Metadata {
  std::string host;
  std::uint16_t port = 0;
  std::string token;  // a secret: never logged
  std::uint32_t pid = 0;
  std::string created_at;
};

// Readers of one trimmed line (or the metadata file's text).
std::expected<AuthLine, json::ReadError> parse_auth_line(std::string_view text);
std::expected<ControlRequest, json::ReadError> parse_control_request(std::string_view text);
std::expected<Metadata, json::ReadError> parse_local_ipc_metadata(std::string_view text);

// {"t":"auth","token":...}, without the line feed.
std::string write_auth_line(std::string_view token);
// {"cmd":...,"local":...}, both fields, without the line feed.
std::string write_control_request(const ControlRequest& request);
// Two-space indented, keys in declared order, followed by one "\n".
std::string serialize_local_ipc_metadata(const Metadata& metadata);

// Compact JSON, "event" first and the fields in declared order; absent
// addresses and relay state are left out, an absent identity fingerprint is
// written as null. Never fails.
std::string serialize_wire_event(const protocol::WireEvent& event);

}  // namespace qv::control

namespace qv::json {

template <>
struct Record<control::AuthLine> {
  using T = control::AuthLine;
  static constexpr std::string_view name = "AuthLine";
  static constexpr auto fields = std::tuple{req("t", &T::t), req("token", &T::token)};
};

template <>
struct Record<control::ControlRequest> {
  using T = control::ControlRequest;
  static constexpr std::string_view name = "ControlRequest";
  static constexpr auto fields = std::tuple{req("cmd", &T::cmd), dflt("local", &T::local)};
};

template <>
struct Record<control::Metadata> {
  using T = control::Metadata;
  static constexpr std::string_view name = "Metadata";
  static constexpr auto fields = std::tuple{req("host", &T::host), req("port", &T::port), req("token", &T::token),
                                            req("pid", &T::pid), req("created_at", &T::created_at)};
};

}  // namespace qv::json
