// The relay link's WebSocket handshake over TCP.
#include "relay/relay_stream.h"

namespace qv::relay::stream {

using Ws = RelayConnection::Plain;
template async::Task<std::tuple<ErrorCode>> handshake(Ws&, std::string_view, std::string_view);

}  // namespace qv::relay::stream
