// The stand-in relay's WebSocket handshake over TLS.
#include "relay/standin_streams.h"

namespace qv::relay::testing::streams {

template Task<std::tuple<ErrorCode>> accept(websocket::stream<TlsStream>&, const Request&);

}  // namespace qv::relay::testing::streams
