// The relay link's WebSocket reads and writes over TLS.
#include "relay/relay_stream.h"

namespace qv::relay::stream {

using Ws = RelayConnection::Tls;
template async::Task<std::tuple<ErrorCode, std::size_t>> read(Ws&, beast::flat_buffer&);
template async::Task<std::tuple<ErrorCode, std::size_t>> write(Ws&, boost::asio::const_buffer);
template async::Task<std::tuple<ErrorCode>> ping(Ws&);

}  // namespace qv::relay::stream
