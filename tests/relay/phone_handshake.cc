// The test phone's WebSocket handshake.
#include "relay/standin_streams.h"

namespace qv::relay::testing::streams {

template Task<std::tuple<ErrorCode>> handshake(websocket::stream<PhoneStream>&, std::string_view, std::string_view);

}  // namespace qv::relay::testing::streams
