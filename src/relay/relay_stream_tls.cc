// The relay link's WebSocket reads over TLS.
#include "relay/relay_stream.h"

namespace qv::relay::stream {

using Ws = RelayConnection::Tls;
template async::Task<std::tuple<ErrorCode, std::size_t>> read(Ws&, beast::flat_buffer&);

}  // namespace qv::relay::stream
