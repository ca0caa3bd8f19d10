// The local server's HTTP steps on a plain connection, compiled once, in
// local_http.cc, rather than in the server's own source: each is a large
// body of code. Each returns the stream's own awaitable for the step, which
// begins when it is awaited.
#pragma once

#include <cstddef>
#include <tuple>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "async/asio.h"

namespace qv::local {

async::Task<std::tuple<boost::system::error_code, std::size_t>> http_read_header(
    boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::empty_body>& parser);

async::Task<std::tuple<boost::system::error_code, std::size_t>> http_write(
    boost::beast::tcp_stream& stream, boost::beast::http::response<boost::beast::http::string_body>& response);

}  // namespace qv::local
