#include "local/local_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace qv::local {
namespace {

using async::kNoThrow;

}  // namespace

async::Task<std::tuple<boost::system::error_code, std::size_t>> http_read_header(
    boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::empty_body>& parser) {
  return boost::beast::http::async_read_header(stream, buffer, parser, kNoThrow);
}

async::Task<std::tuple<boost::system::error_code, std::size_t>> http_write(
    boost::beast::tcp_stream& stream, boost::beast::http::response<boost::beast::http::string_body>& response) {
  return boost::beast::http::async_write(stream, response, kNoThrow);
}

}  // namespace qv::local
