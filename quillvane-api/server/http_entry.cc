#include "quillvane-api/server/http_entry.h"

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::api {

namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

// Takes the stream's deadline off when the scope ends.
class Unlimited {
 public:
  explicit Unlimited(boost::beast::tcp_stream& stream) : stream_(stream) {}
  ~Unlimited() { stream_.expires_never(); }
  Unlimited(const Unlimited&) = delete;
  Unlimited& operator=(const Unlimited&) = delete;

 private:
  boost::beast::tcp_stream& stream_;
};

// Reads the body behind the header parser, on the body step's demand.
class StreamBody final : public BodySource {
 public:
  StreamBody(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
             http::request_parser<http::empty_body>& parser, bool expect_continue,
             std::chrono::steady_clock::duration wait)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue), wait_(wait) {}

  bool started() const { return started_; }
  bool failed() const { return failed_; }
  bool continue_sent() const { return continue_sent_; }

  async::Task<std::expected<std::string, BodyReadError>> read_body(std::size_t limit) override {
    started_ = true;
    boost::system::error_code ec;
    if (parser_.content_length() && *parser_.content_length() > limit) {
      failed_ = true;  // left unread: the connection closes after the reply
      co_return std::unexpected(BodyReadError{true, {}});
    }
    // A body that never completes must not hold the connection for ever;
    // the operation that follows has no limit of its own.
    stream_.expires_after(wait_);
    Unlimited after(stream_);
    if (expect_continue_ && !parser_.is_done()) {
      http::response<http::empty_body> go{http::status::continue_, parser_.get().version()};
      co_await http::async_write(stream_, go, asio::redirect_error(asio::use_awaitable, ec));
      continue_sent_ = true;
      if (ec) {
        failed_ = true;
        co_return std::unexpected(BodyReadError{false, ec.message()});
      }
    }
    http::request_parser<http::string_body> body_parser(std::move(parser_));
    // Counted as the bytes arrive, whether the length is declared or chunked.
    body_parser.body_limit(limit);
    co_await http::async_read(stream_, buffer_, body_parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failed_ = true;
      co_return std::unexpected(BodyReadError{ec == http::error::body_limit, ec.message()});
    }
    co_return std::move(body_parser.get().body());
  }

 private:
  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  http::request_parser<http::empty_body>& parser_;
  bool expect_continue_;
  std::chrono::steady_clock::duration wait_;
  bool started_ = false;
  bool failed_ = false;
  bool continue_sent_ = false;
};

// Ends our side after a reply that leaves unread input behind: stop
// sending, then read and drop what the client still sends for a moment, so
// closing with unread data does not reset the connection before the client
// has read the reply.
async::Task<void> linger(boost::beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> sink;
  std::size_t total = 0;
  while (!ec && total < 4 * kBodyLimit) {
    total += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
  stream.expires_never();
}

void set_headers(http::fields& f, const ApiResponse& r) {
  if (r.content_type) f.set(http::field::content_type, *r.content_type);
  for (const auto& [name, value] : r.headers) f.set(name, value);
}

// A body in segments goes out through one buffer of this size: a long list's
// small segments would each be a system call's worth of work, and the whole
// body copied into one text is a fresh mapping for every request.
constexpr std::size_t kSegmentBuffer = 256 * 1024;

// `size`: the segments' whole size, so that a short list takes no more room
// than it needs.
async::Task<void> write_segments(boost::beast::tcp_stream& stream, std::span<const std::string_view> segments,
                                 std::size_t size, boost::system::error_code& ec) {
  std::string buffer;
  buffer.reserve(std::min(kSegmentBuffer, size));
  for (std::string_view segment : segments) {
    if (buffer.size() + segment.size() > kSegmentBuffer && !buffer.empty()) {
      co_await asio::async_write(stream, asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      buffer.clear();
    }
    if (segment.size() < kSegmentBuffer) {
      buffer += segment;
      continue;
    }
    co_await asio::async_write(stream, asio::buffer(segment), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  if (!buffer.empty()) {
    co_await asio::async_write(stream, asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

async::Task<bool> serve_api_request(const ApiRouter& router, boost::beast::tcp_stream& stream,
                                    boost::beast::flat_buffer& buffer, http::request_parser<http::empty_body>& parser,
                                    const ReplyDecorator& decorate, std::chrono::steady_clock::duration wait) {
  // The operation may take long (an agent starting): no deadline while it runs.
  stream.expires_never();
  // The body step may move the parser on; the pipeline keeps this copy.
  const RequestHeader header = parser.get().base();
  const bool head = header.method() == http::verb::head;
  const bool expect_continue = [&] {
    auto it = header.find(http::field::expect);
    if (it == header.end()) return false;
    std::string_view v = it->value();
    return v.size() == 12 && boost::beast::iequals(v, "100-continue");
  }();
  const bool had_body = !parser.is_done();
  const bool declared = parser.content_length().has_value();
  const std::uint64_t declared_length = parser.content_length().value_or(0);
  bool keep_alive = parser.keep_alive();

  StreamBody body(stream, buffer, parser, expect_continue, wait);
  ApiResponse response = co_await router.serve(header, body);

  // What becomes of a body the pipeline did not read.
  bool drain = false;
  if (body.started()) {
    if (body.failed()) keep_alive = false;
  } else if (had_body) {
    // A client waiting for "100 Continue" may or may not send its body now.
    if (expect_continue || (declared && declared_length > kDrainLimit)) {
      keep_alive = false;
    } else {
      drain = true;
    }
  }

  const auto finish_header = [&](auto& res) {
    set_headers(res, response);
    if (decorate) decorate(res, keep_alive);
    res.keep_alive(keep_alive);
  };
  boost::system::error_code ec;
  // A client that does not read its reply, or the rest of its body, is
  // given up after `wait`.
  stream.expires_after(wait);
  Unlimited after(stream);
  if (head || !response.body_segments.empty()) {
    http::response<http::empty_body> res{static_cast<http::status>(response.status), header.version()};
    const std::size_t size = response.body_size();
    res.content_length(size);
    finish_header(res);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (!head && !ec) co_await write_segments(stream, response.body_segments, size, ec);
  } else {
    http::response<http::string_body> res{static_cast<http::status>(response.status), header.version()};
    res.body() = std::move(response.body);
    res.prepare_payload();
    finish_header(res);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return false;
  if (!keep_alive) {
    co_await linger(stream);
    co_return false;
  }

  if (drain) {
    http::request_parser<http::string_body> rest(std::move(parser));
    rest.body_limit(kDrainLimit);
    co_await http::async_read(stream, buffer, rest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return true;
}

}  // namespace qv::api
