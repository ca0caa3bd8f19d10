// The API served on an HTTP connection: the local server reads a request's
// header, checks the credential, and hands the rest of the request here.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <functional>

#include "async/asio.h"
#include "quillvane-api/server/api_router.h"

namespace qv::api {

// A body left unread up to this size is read and dropped after the reply so
// the connection can carry the next request; a larger one closes it.
inline constexpr std::size_t kDrainLimit = 65'536;

// The caller's part of every reply, applied just before it is written: its
// own headers (the local server's cross-origin ones), and `keep_alive`
// turned off when it will not take another request (a server that is
// stopping).
using ReplyDecorator = std::function<void(boost::beast::http::fields& headers, bool& keep_alive)>;

// Answers the request whose header `parser` has read (its body unread): the
// body step reads at most kBodyLimit bytes (declared or chunked), answering
// "Expect: 100-continue" only once the content type has passed; the reply is
// written, HEAD without its body. An unread body never reaches the next
// request's parse: a small rest is drained after the reply, else the
// connection closes. Returns whether the connection can carry another
// request (false: the caller closes it). The header must have been read
// with no body limit on `parser` (body_limit(boost::none)), so a large
// declared length reaches the body step and its 413. Reading the body,
// writing the reply and draining the rest each end the connection when they
// take longer than `wait`; the operation itself has no limit, and the stream
// is left without a deadline.
async::Task<bool> serve_api_request(const ApiRouter& router, boost::beast::tcp_stream& stream,
                                    boost::beast::flat_buffer& buffer,
                                    boost::beast::http::request_parser<boost::beast::http::empty_body>& parser,
                                    const ReplyDecorator& decorate = {},
                                    std::chrono::steady_clock::duration wait = std::chrono::seconds(120));

}  // namespace qv::api
