// The stand-in relay's side of the TLS handshake.
#include "relay/standin_streams.h"

namespace qv::relay::testing::streams {

Task<std::tuple<ErrorCode>> tls_accept(TlsStream& tls) {
  return tls.async_handshake(asio::ssl::stream_base::server, kNoThrow);
}

}  // namespace qv::relay::testing::streams
