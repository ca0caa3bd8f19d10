// The stand-in relay's HTTP request and refusal over TCP.
#include "relay/standin_streams.h"

namespace qv::relay::testing::streams {

template Task<std::tuple<ErrorCode, std::size_t>> read_request(TcpStream&, beast::flat_buffer&, Request&);
template Task<std::tuple<ErrorCode, std::size_t>> write_response(TcpStream&, Response&);

}  // namespace qv::relay::testing::streams
