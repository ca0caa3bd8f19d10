// The relay link's WebSocket writes and pings over TCP, apart from the reads
// (relay_stream_plain.cc): each is a large body of code.
#include "relay/relay_stream.h"

namespace qv::relay::stream {

using Ws = RelayConnection::Plain;
template async::Task<std::tuple<ErrorCode, std::size_t>> write(Ws&, boost::asio::const_buffer);
template async::Task<std::tuple<ErrorCode>> ping(Ws&);

}  // namespace qv::relay::stream
