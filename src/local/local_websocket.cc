#include "local/local_websocket.h"

namespace qv::local {

void configure_local_websocket(LocalWebSocket& ws, std::size_t limit) {
  ws.read_message_max(limit);
  ws.auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHandshakeLimit;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
}

}  // namespace qv::local
