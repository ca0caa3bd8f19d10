// Asio's TLS bodies, apart from the rest: only the programs that speak TLS
// link OpenSSL for them.
#include <boost/asio/ssl/impl/src.hpp>
