// The relay link's WebSocket handshake over TLS.
#include "relay/relay_stream.h"

namespace qv::relay::stream {

using Ws = RelayConnection::Tls;
template async::Task<std::tuple<ErrorCode>> handshake(Ws&, std::string_view, std::string_view);

}  // namespace qv::relay::stream
