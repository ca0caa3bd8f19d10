// Where a request on a path of the HTTP API arrives once the credential
// guard has let it through. Until the API's routes exist every path is
// unknown here and answered 404 with an empty body.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "async/asio.h"

namespace qv::local {

namespace beast = boost::beast;
namespace http = beast::http;

// `parser` holds the request's header; its body, if any, is still unread in
// `stream` (with what was read ahead in `buffer`), for the API to read itself.
// The server adds the cross-origin headers and keeps the connection open
// only when the answer says keep-alive.
async::Task<http::response<http::string_body>> serve_http_api_request(beast::tcp_stream& stream,
                                                                      beast::flat_buffer& buffer,
                                                                      http::request_parser<http::empty_body>& parser);

}  // namespace qv::local
