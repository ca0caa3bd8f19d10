// The stand-in relay's WebSocket handshake over TCP.
#include "relay/standin_streams.h"

namespace qv::relay::testing::streams {

template Task<std::tuple<ErrorCode>> accept(websocket::stream<TcpStream>&, const Request&);

}  // namespace qv::relay::testing::streams
