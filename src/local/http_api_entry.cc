#include "local/http_api_entry.h"

namespace qv::local {

async::Task<http::response<http::string_body>> serve_http_api_request(beast::tcp_stream& stream,
                                                                      beast::flat_buffer& buffer,
                                                                      http::request_parser<http::empty_body>& parser) {
  (void)stream;
  (void)buffer;
  const auto& request = parser.get();
  http::response<http::string_body> response{http::status::not_found, request.version()};
  // An unread body would be taken for the next request.
  response.keep_alive(request.keep_alive() && parser.is_done());
  co_return response;
}

}  // namespace qv::local
