// The stand-in relay's WebSocket reads and writes over TLS.
#include "relay/standin_streams.h"

namespace qv::relay::testing::streams {

template Task<std::tuple<ErrorCode, std::size_t>> read(websocket::stream<TlsStream>&, beast::flat_buffer&);
template Task<std::tuple<ErrorCode, std::size_t>> write(websocket::stream<TlsStream>&, asio::const_buffer);
template Task<std::tuple<ErrorCode>> close(websocket::stream<TlsStream>&, const websocket::close_reason&);

}  // namespace qv::relay::testing::streams
