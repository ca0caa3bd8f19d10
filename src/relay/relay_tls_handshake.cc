// The relay link's TLS handshake, under its WebSocket handshake.
#include "relay/relay_stream.h"

namespace qv::relay::stream {

async::Task<std::tuple<ErrorCode>> tls_handshake(RelayConnection::Tls& ws) {
  return ws.next_layer().async_handshake(boost::asio::ssl::stream_base::client, kNoThrow);
}

}  // namespace qv::relay::stream
