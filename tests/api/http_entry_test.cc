// The API over a loopback connection: a small server of the test's own
// reads each request's header and hands the rest to serve_api_request; the
// client speaks raw HTTP for what clients would not send.
#include "quillvane-api/server/http_entry.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/fake_api.h"

namespace qv::api {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using testing::FakeApi;

class LoopbackServer {
 public:
  // `wait`: how long a body, a reply's write and a drain may take.
  explicit LoopbackServer(std::chrono::steady_clock::duration wait = std::chrono::seconds(120))
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), wait_(wait) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();

 private:
  async::Task<void> accept_loop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, connection(std::move(socket)), asio::detached);
    }
  }
  async::Task<void> connection(tcp::socket socket) {
    boost::beast::tcp_stream stream(std::move(socket));
    boost::beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::empty_body> parser;
      parser.body_limit(boost::none);
      boost::system::error_code ec;
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!co_await serve_api_request(router_, stream, buffer, parser, {}, wait_)) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::chrono::steady_clock::duration wait_;
  ApiRouter router_ = build_api_router(api);
  std::thread thread_;
};

class ApiOverHttp : public ::testing::Test {
 protected:
  LoopbackServer server;
  asio::io_context client_io;

  tcp::socket connect() {
    tcp::socket s(client_io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    return s;
  }
  // Everything the server sends until it closes.
  static std::string read_all(tcp::socket& s) {
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }
  // Sends, ends the sending side, and reads until the server closes.
  std::string exchange(const std::string& raw) {
    tcp::socket s = connect();
    boost::system::error_code ec;
    asio::write(s, asio::buffer(raw), ec);
    if (ec) ADD_FAILURE() << "write: " << ec.message() << " after " << raw.substr(0, 60);
    s.shutdown(tcp::socket::shutdown_send);
    return read_all(s);
  }
};

struct Reply {
  unsigned status = 0;
  std::string body;
  std::string content_length;
  bool close = false;
};

// Splits the bytes into replies; `head` marks the replies to HEAD requests.
std::vector<Reply> parse_replies(std::string bytes, const std::vector<bool>& head = {}) {
  std::vector<Reply> out;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> p;
    p.eager(true);
    if (out.size() < head.size() && head[out.size()]) p.skip(true);
    boost::system::error_code ec;
    size_t used = p.put(asio::buffer(bytes), ec);
    if (ec || !p.is_done()) {
      ADD_FAILURE() << "unparsable reply: " << ec.message() << "\n" << bytes.substr(0, 200);
      break;
    }
    const auto& m = p.get();
    out.push_back({static_cast<unsigned>(m.result_int()), m.body(), std::string(m[http::field::content_length]),
                   !m.keep_alive()});
    bytes.erase(0, used);
  }
  return out;
}

std::string post(std::string_view target, std::string_view content_type, std::string_view body) {
  std::string r = "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

TEST_F(ApiOverHttp, PipelinedRequestsWithUnreadBodiesAndHead) {
  const std::string raw = "GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n" +
                          post("/catalog/refresh", "", "junk") +  // no body operation: the body is drained
                          "HEAD /version HTTP/1.1\r\nHost: localhost\r\n\r\n" +
                          post("/sessions/s/commit", "text/plain", "{") +
                          "GET /agents HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto replies = parse_replies(exchange(raw), {false, false, true, false, false});
  ASSERT_EQ(replies.size(), 5u);
  const std::string version = R"({"version":"0.1.144","update_available":false})";
  EXPECT_EQ(replies[0].body, version);
  EXPECT_EQ(replies[1].status, 200u);
  EXPECT_EQ(replies[2].status, 200u);
  EXPECT_EQ(replies[2].body, "");
  EXPECT_EQ(replies[2].content_length, std::to_string(version.size()));
  EXPECT_EQ(replies[3].body, R"({"ok":true,"session_id":"s"})");
  EXPECT_EQ(replies[4].body, R"([{"id":"a","name":"A","available":true}])");
  EXPECT_EQ(server.api->calls.size(), 5u);
}

TEST_F(ApiOverHttp, AReplyInSegmentsIsWrittenWholeAndTheConnectionGoesOn) {
  // Segments smaller than the write buffer, one larger, an empty one, and
  // enough of them that the buffer fills more than once.
  std::vector<std::string>& segments = server.api->session_segments;
  segments.push_back("[");
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) segments.push_back(",");
    segments.push_back(std::string("\"").append(100 + i % 300, static_cast<char>('a' + i % 26)).append("\""));
    if (i == 1500) segments.push_back(std::string(",\"").append(300'000, 'z').append("\""));
    if (i == 2000) segments.push_back("");
  }
  segments.push_back("]");
  std::string whole;
  for (const std::string& segment : segments) whole += segment;
  ASSERT_GT(whole.size(), 1'000'000u);

  const std::string get = "GET /sessions HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto replies = parse_replies(exchange(get + "HEAD /sessions HTTP/1.1\r\nHost: localhost\r\n\r\n" + get +
                                        "GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n"),
                               {false, true, false, false});
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].status, 200u);
  EXPECT_TRUE(replies[0].body == whole) << replies[0].body.size() << " bytes against " << whole.size();
  EXPECT_EQ(replies[0].content_length, std::to_string(whole.size()));
  EXPECT_EQ(replies[1].body, "");
  EXPECT_EQ(replies[1].content_length, std::to_string(whole.size()));
  EXPECT_TRUE(replies[2].body == whole);
  EXPECT_EQ(replies[3].body, R"({"version":"0.1.144","update_available":false})");
}

TEST_F(ApiOverHttp, BodyLimitIsCountedAsBytesArrive) {
  std::string at_limit = R"({"agent_id":"a","cwd":"c","pad":")";
  at_limit += std::string(kBodyLimit - at_limit.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kBodyLimit);
  auto replies = parse_replies(exchange(post("/sessions", "application/json", at_limit)));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200u);

  replies = parse_replies(exchange(post("/sessions", "application/json", std::string(kBodyLimit + 1, ' '))));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 413u);
  EXPECT_EQ(replies[0].body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(replies[0].close);

  // Chunked: no declared length, counted all the same.
  std::string chunked =
      "POST /sessions HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string block(1 << 20, ' ');
  for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + block + "\r\n";
  chunked += "0\r\n\r\n";
  replies = parse_replies(exchange(chunked));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 413u);
  EXPECT_EQ(server.api->calls.size(), 1u);
}

TEST_F(ApiOverHttp, ContinueOnlyAfterTheContentTypeCheck) {
  const std::string body = R"({"agent_id":"a","cwd":"c"})";
  {
    tcp::socket s = connect();
    const std::string head =
        "POST /sessions HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
        "Expect: 100-continue\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    asio::write(s, asio::buffer(head));
    std::string got;
    asio::read_until(s, asio::dynamic_buffer(got), "\r\n\r\n");
    EXPECT_EQ(got.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(s, asio::buffer(body));
    s.shutdown(tcp::socket::shutdown_send);
    got.erase(0, 25);
    got += read_all(s);
    auto replies = parse_replies(got);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200u);
  }
  {
    // Refused before the body: no 100, the reply at once, then the close.
    tcp::socket s = connect();
    const std::string head =
        "POST /sessions HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    asio::write(s, asio::buffer(head));
    auto replies = parse_replies(read_all(s));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 415u);
    EXPECT_TRUE(replies[0].close);
  }
}

TEST_F(ApiOverHttp, WhatClientsWouldNotSend) {
  auto replies = parse_replies(exchange("GET /agents HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 400u);
  EXPECT_EQ(replies[0].body, "Header of type `host` was missing");

  // A body that ends before its declared length.
  std::string truncated = post("/sessions", "application/json", std::string(100, ' '));
  truncated.resize(truncated.size() - 90);
  replies = parse_replies(exchange(truncated));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 400u);
  EXPECT_EQ(replies[0].body.rfind("Failed to buffer the request body: ", 0), 0u) << replies[0].body;
  EXPECT_TRUE(server.api->calls.empty());
}

// A body that stops coming ends the connection at the wait, whatever its
// declared length; the operation is never called.
TEST(ApiOverHttpWait, ABodyThatNeverCompletesEndsTheConnection) {
  LoopbackServer server(std::chrono::milliseconds(300));
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // Should the server hold on, the test fails rather than hangs.
  const timeval limit{30, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string slow = post("/sessions", "application/json", std::string(100, ' '));
  slow.resize(slow.size() - 90);
  asio::write(s, asio::buffer(slow));  // and the sending side stays open
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_TRUE(server.api->calls.empty());
}

}  // namespace
}  // namespace qv::api
