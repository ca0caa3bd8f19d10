// The stand-in relay's HTTP request and refusal over TLS.
#include "relay/standin_streams.h"

namespace qv::relay::testing::streams {

template Task<std::tuple<ErrorCode, std::size_t>> read_request(TlsStream&, beast::flat_buffer&, Request&);
template Task<std::tuple<ErrorCode, std::size_t>> write_response(TlsStream&, Response&);

}  // namespace qv::relay::testing::streams
