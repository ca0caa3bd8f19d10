// One WebSocket message on its way to the relay connection or the local
// outbound router.
#pragma once

#include <string>

namespace qv::outbound {

// Ping: a WebSocket ping with an empty payload, queued behind the frames
// before it (the relay link's keepalive); never sealed, never routed locally.
enum class WsKind { Text, Binary, Ping };

struct WsMessage {
  WsKind kind = WsKind::Text;
  // The envelope's compact JSON for Text; the frame's bytes for Binary.
  std::string data;
};

inline WsMessage text_message(std::string text) { return {WsKind::Text, std::move(text)}; }
inline WsMessage binary_message(std::string bytes) { return {WsKind::Binary, std::move(bytes)}; }
inline WsMessage ping_message() { return {WsKind::Ping, {}}; }

}  // namespace qv::outbound
