// The upgrade's WebSocket handshake, apart from the stream's other steps
// (local_websocket.cc): each is a large body of code.
#include "local/local_websocket.h"

namespace qv::local {

async::Task<std::tuple<ErrorCode>> websocket_accept(LocalWebSocket& ws, const http::request<http::empty_body>& request) {
  return ws.async_accept(request, kNoThrow);
}

}  // namespace qv::local
