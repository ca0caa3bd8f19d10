// One WebSocket message on its way to the relay connection or the local
// outbound router.
#pragma once

#include <string>

namespace qv::outbound {

enum class WsKind { Text, Binary };

struct WsMessage {
  WsKind kind = WsKind::Text;
  // The envelope's compact JSON for Text; the frame's bytes for Binary.
  std::string data;
};

inline WsMessage text_message(std::string text) { return {WsKind::Text, std::move(text)}; }
inline WsMessage binary_message(std::string bytes) { return {WsKind::Binary, std::move(bytes)}; }

}  // namespace qv::outbound
