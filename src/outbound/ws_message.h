// One WebSocket message on its way to the relay connection or the local
// outbound router.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// A seal chosen when the message was queued and made when it is written, so
// that a message lost before then spends no counter of its channel.
class PendingSeal {
 public:
  virtual ~PendingSeal() = default;
  // Replaces the message by its sealed form. Must not fail.
  virtual void apply(WsMessage& message) = 0;
};

struct WsMessage {
  WsKind kind = WsKind::Text;
  // The envelope's compact JSON for Text; the frame's bytes for Binary.
  std::string data;
  std::optional<DaemonMessageLayout> layout;
  std::shared_ptr<PendingSeal> seal;
};

inline WsMessage text_message(std::string text) { return {WsKind::Text, std::move(text)}; }
inline WsMessage binary_message(std::string bytes) { return {WsKind::Binary, std::move(bytes)}; }
inline WsMessage ping_message() { return {WsKind::Ping, {}}; }

// Makes the pending seal, if any: the message as it is to be written.
inline void finish_seal(WsMessage& message) {
  if (!message.seal) return;
  std::shared_ptr<PendingSeal> seal = std::move(message.seal);
  message.seal = nullptr;
  seal->apply(message);
}

}  // namespace qv::outbound
