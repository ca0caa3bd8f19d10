// The relay frame exchanged with the relay service, its notification hint
// and the relay's own REST request and response records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.h"
#include "json/json.h"
#include "json/written.h"

namespace qv::protocol {

enum class NotifyKind : uint8_t { Permission, TurnDone, Error };

// Tells the relay that a message to a phone is worth a push notification.
struct NotifyHint {
  NotifyKind kind = NotifyKind::Permission;
  std::string session_id;
};

struct RelayEnvelope {
  std::optional<std::string> id;
  std::string type;
  std::optional<std::string> client_id;
  std::optional<std::string> target_client_id;
  std::optional<json::Json> payload;
  std::optional<NotifyHint> notify;
};

// The payload of a "rest_request" envelope.
struct RestRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::optional<json::Json> body;        // null reads as absent
  std::optional<std::string> credential;
};

struct RestResponse {
  uint16_t status = 0;
  json::Json body;
};

// A reply whose body is written already: a long one (the list of sessions)
// is written once, into the message that carries it.
struct WrittenRestResponse {
  uint16_t status = 0;
  json::WrittenJson body;
};

// Envelope types, compared exactly.
namespace envelope_type {
// From the relay.
inline constexpr std::string_view kClientMessage = "client_message";
inline constexpr std::string_view kClientDisconnect = "client_disconnect";
inline constexpr std::string_view kRestRequest = "rest_request";
inline constexpr std::string_view kRelayConfig = "relay_config";
inline constexpr std::string_view kPairPending = "pair_pending";
inline constexpr std::string_view kPairClaim = "pair_claim";
inline constexpr std::string_view kPairExpired = "pair_expired";
// To the relay.
inline constexpr std::string_view kDaemonMessage = "daemon_message";
inline constexpr std::string_view kCloseClient = "close_client";
inline constexpr std::string_view kClientAuthed = "client_authed";
inline constexpr std::string_view kRestResponse = "rest_response";
inline constexpr std::string_view kPairBegin = "pair_begin";
inline constexpr std::string_view kPairAccept = "pair_accept";
inline constexpr std::string_view kPairReject = "pair_reject";
inline constexpr std::string_view kPushRegister = "push_register";
inline constexpr std::string_view kPushUnregister = "push_unregister";

inline constexpr std::array<std::string_view, 7> kFromRelay = {
    kClientMessage, kClientDisconnect, kRestRequest, kRelayConfig, kPairPending, kPairClaim, kPairExpired};
inline constexpr std::array<std::string_view, 9> kToRelay = {
    kDaemonMessage, kCloseClient, kClientAuthed, kRestResponse, kPairBegin,
    kPairAccept,    kPairReject,  kPushRegister, kPushUnregister};
}  // namespace envelope_type

// One envelope from the whole text of one WebSocket text message.
std::expected<RelayEnvelope, json::ReadError> parse_relay_envelope(std::string_view text);

// Compact JSON: present members only, in declaration order. Never fails,
// whatever the texts hold (invalid UTF-8 is written as U+FFFD).
std::string write_relay_envelope(const RelayEnvelope& e);
// Where the payload's text went in `out` (size 0 without a payload).
struct PayloadSpan {
  std::size_t at = 0;
  std::size_t size = 0;
};
PayloadSpan write_relay_envelope(const RelayEnvelope& e, std::string& out);
void write_notify_hint(const NotifyHint& h, std::string& out);

// A NotifyKind from a JSON text: its name, or {"<name>":null}.
std::expected<NotifyKind, json::ReadError> read_notify_kind(std::string_view text);
std::string_view notify_kind_name(NotifyKind k);

// The hint a "daemon_message" carries: permission for a "permission_request",
// error for an "error", and only when the payload has a string session_id.
std::optional<NotifyHint> notify_hint_for(const json::Json& payload);

// A "daemon_message" envelope for one client, with its hint when one applies.
RelayEnvelope daemon_message_envelope(std::string target_client_id, json::Json payload);

std::expected<RestRequest, json::ReadError> read_rest_request(const json::Json& payload);
json::Json rest_response_to_json(const RestResponse& r);

// The reply with its body written out.
WrittenRestResponse written_rest_response(const RestResponse& r);
// "status":S,"body":B added to `out`: the members a reply ends with, in the
// relay's "rest_response" payload as in a phone's `rest_response` message.
void append_rest_response_members(std::string& out, const WrittenRestResponse& r);

}  // namespace qv::protocol
