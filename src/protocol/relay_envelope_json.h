// The relay envelope's wire mapping, apart from the envelope: only its
// readers and writers need it, and its records' constant tuples cost every
// source that names an envelope.
#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "protocol/relay_envelope.h"

namespace qv::json {

template <>
struct EnumNames<protocol::NotifyKind> {
  static constexpr std::array<std::string_view, 3> names = {"permission", "turn_done", "error"};
};

// Read from JSON text, a kind is its name or an object of exactly that one
// member with null; anything else (another JSON value, an empty object, a
// second member) is "expected value". Other sources read as any enumeration.
template <>
struct Codec<protocol::NotifyKind> {
  static bool read(const Val& v, protocol::NotifyKind& out, Ctx& c);
  static void write(Json& out, protocol::NotifyKind v) { out = std::string(enum_name(v)); }
};

template <>
struct Record<protocol::NotifyHint> {
  using T = protocol::NotifyHint;
  static constexpr std::string_view name = "NotifyHint";
  static constexpr auto fields = std::tuple{req("kind", &T::kind), req("session_id", &T::session_id)};
};

template <>
struct Record<protocol::RelayEnvelope> {
  using T = protocol::RelayEnvelope;
  static constexpr std::string_view name = "RelayEnvelope";
  // notify alone may be cut off the array form.
  static constexpr auto fields =
      std::tuple{opt("id", &T::id),        req("type", &T::type),         opt("client_id", &T::client_id),
                 opt("target_client_id", &T::target_client_id), opt("payload", &T::payload),
                 dflt("notify", &T::notify)};
};

template <>
struct Record<protocol::RestRequest> {
  using T = protocol::RestRequest;
  static constexpr std::string_view name = "RestRequest";
  static constexpr auto fields = std::tuple{req("method", &T::method), req("path", &T::path),
                                            dflt("query", &T::query), dflt("body", &T::body),
                                            dflt("credential", &T::credential)};
};

template <>
struct Record<protocol::RestResponse> {
  using T = protocol::RestResponse;
  static constexpr std::string_view name = "RestResponse";
  static constexpr auto fields = std::tuple{req("status", &T::status), req("body", &T::body)};
};

}  // namespace qv::json
