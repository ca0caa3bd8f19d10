// The test phone's WebSocket reads and writes.
#include "relay/standin_streams.h"

namespace qv::relay::testing::streams {

template Task<std::tuple<ErrorCode, std::size_t>> read(websocket::stream<PhoneStream>&, beast::flat_buffer&);
template Task<std::tuple<ErrorCode, std::size_t>> write(websocket::stream<PhoneStream>&, asio::const_buffer);
template Task<std::tuple<ErrorCode>> close(websocket::stream<PhoneStream>&, const websocket::close_reason&);

}  // namespace qv::relay::testing::streams
