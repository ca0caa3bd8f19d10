// One WebSocket message on its way to the relay connection or the local
// outbound router.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outbound/client_connection.h"

namespace qv::outbound {

// Ping: a WebSocket ping with an empty payload, queued behind the frames
// before it (the relay link's keepalive); never sealed, never routed locally.
enum class WsKind { Text, Binary, Ping };

struct WsMessage;

// How every "daemon_message" envelope of the daemon's own writer begins; the
// target id follows, then `","payload":`.
inline constexpr std::string_view kDaemonMessageStart = R"({"type":"daemon_message","target_client_id":")";

// Where that writer put the envelope's parts, so the sealer takes them where
// they stand instead of reading the text again. Only set for a target written
// without escapes, right after kDaemonMessageStart.
struct DaemonMessageLayout {
  std::size_t target_size = 0;
  std::size_t payload_at = 0;
  std::size_t payload_size = 0;
  // "t" is "e2ee_hs2" or "e2ee_error": the phone must read it without a channel.
  bool handshake_reply = false;
};

// The sink's leave for a client message: the connection it goes to, and how
// many admissions had ended in the run when it was given. The connection's
// writer asks again as it takes the message (RelayOutbound::still_deliverable),
// so nothing queued for a connection that ended meanwhile is written.
struct Delivery {
  ClientConnection to;
  std::uint64_t ended_before = 0;
};

struct WsMessage {
  WsKind kind = WsKind::Text;
  // The envelope's compact JSON for Text; the frame's bytes for Binary.
  std::string data;
  std::optional<DaemonMessageLayout> layout;
  // Set only by the admission code, for its replies the phone must read
  // without a channel (`e2ee_hs2`, `e2ee_error`): they leave in the clear to
  // a client not (or no longer) admitted. Every other message goes only to a
  // client admitted on its connection now.
  bool admission_reply = false;
  // The admission of the client's connection the message is addressed to
  // (its ClientConnection's): it leaves only while that admission lasts, and
  // never when it is 0. None only on the admission code's replies and the
  // relay's own envelopes: a client message without one does not leave.
  std::optional<std::uint64_t> admission;
  // Set by the sink when it lets a client message out.
  std::optional<Delivery> delivery;
  // The relay's own envelope (a REST reply, a request to close a client or
  // a control message), which names no client: it leaves as it is, unread,
  // where any other text is read to find whom it is for (a REST reply may be
  // megabytes).
  bool relay_envelope = false;
};

inline WsMessage text_message(std::string text) { return {WsKind::Text, std::move(text)}; }
inline WsMessage relay_envelope_message(std::string text) {
  WsMessage message = text_message(std::move(text));
  message.relay_envelope = true;
  return message;
}
inline WsMessage binary_message(std::string bytes) { return {WsKind::Binary, std::move(bytes)}; }
inline WsMessage ping_message() { return {WsKind::Ping, {}}; }

}  // namespace qv::outbound
