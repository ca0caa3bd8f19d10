// The stand-in relay's WebSocket reads and writes over TCP.
#include "relay/standin_streams.h"

namespace qv::relay::testing::streams {

template Task<std::tuple<ErrorCode, std::size_t>> read(websocket::stream<TcpStream>&, beast::flat_buffer&);
template Task<std::tuple<ErrorCode, std::size_t>> write(websocket::stream<TcpStream>&, asio::const_buffer);
template Task<std::tuple<ErrorCode>> close(websocket::stream<TcpStream>&, const websocket::close_reason&);

}  // namespace qv::relay::testing::streams
