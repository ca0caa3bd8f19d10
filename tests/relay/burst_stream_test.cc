#include "net/burst_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "support/heap_in_use.h"

namespace qv::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A burst stream over a loopback connection, and the peer's end of it.
struct Loopback {
  Loopback() : stream(io.get_executor()), peer(io) {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    stream.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }

  // Writes `text` whole, held back or not; runs until it completes.
  boost::system::error_code write(std::string text, bool hold) {
    stream.hold_next_write(hold);
    boost::system::error_code result = asio::error::would_block;
    std::size_t written = 0;
    asio::async_write(stream, asio::buffer(text), [&](boost::system::error_code ec, std::size_t n) {
      result = ec;
      written = n;
    });
    io.restart();
    io.run();
    EXPECT_EQ(written, result ? 0 : text.size());
    return result;
  }

  std::string read_exactly(std::size_t n) {
    std::string data(n, '\0');
    asio::read(peer, asio::buffer(data));
    return data;
  }

  asio::io_context io;
  BurstStream<boost::beast::tcp_stream> stream;
  tcp::socket peer;
};

TEST(BurstStream, HeldWritesCompleteAtOnceAndGoOutWithTheNextUnheldOneInOrder) {
  Loopback link;
  const std::vector<std::string> held = {"first,", std::string(60000, 'm'), ",ping,"};
  for (const auto& text : held) ASSERT_FALSE(link.write(text, true));
  // Completed, yet nothing reached the socket.
  EXPECT_EQ(link.peer.available(), 0u);

  ASSERT_FALSE(link.write("last", false));
  std::string expected;
  for (const auto& text : held) expected += text;
  expected += "last";
  EXPECT_EQ(link.read_exactly(expected.size()), expected);

  // Nothing is held any more: the next write goes straight out, alone.
  ASSERT_FALSE(link.write("after", false));
  EXPECT_EQ(link.read_exactly(5), "after");
  EXPECT_EQ(link.peer.available(), 0u);
}

TEST(BurstStream, AHoldCoversOneWriteAndClearingItSendsNothing) {
  Loopback link;
  link.stream.hold_next_write(true);
  link.stream.hold_next_write(false);
  ASSERT_FALSE(link.write("alone", false));
  EXPECT_EQ(link.read_exactly(5), "alone");

  // Held, then a write nobody asked to hold: it carries the held bytes along.
  link.stream.hold_next_write(true);
  for (const std::string text : {"held", "+next"}) {
    boost::system::error_code result = boost::asio::error::would_block;
    asio::async_write(link.stream, asio::buffer(text), [&](boost::system::error_code ec, std::size_t) { result = ec; });
    link.io.restart();
    link.io.run();
    ASSERT_FALSE(result);
    if (text == "held") {
      EXPECT_EQ(link.peer.available(), 0u);
    }
  }
  EXPECT_EQ(link.read_exactly(9), "held+next");
}

TEST(BurstStream, AWriteOnABrokenConnectionFailsAndReportsNothingWritten) {
  Loopback link;
  ASSERT_FALSE(link.write("held", true));
  link.stream.next_layer().close();
  EXPECT_TRUE(link.write("last", false));
}

// Bytes put back (read off the connection before the layer had it) are read
// first, in pieces as small as the reader asks for, and never completed
// inside the call; then the connection's own.
TEST(BurstStream, BytesPutBackAreReadBeforeTheConnectionsOwn) {
  Loopback link;
  link.stream.put_back("early,");
  asio::write(link.peer, asio::buffer(std::string("late")));
  std::string got;
  for (const std::size_t piece : {4u, 4u, 2u}) {
    std::string part(piece, '\0');
    bool done = false;
    asio::async_read(link.stream, asio::buffer(part), [&](boost::system::error_code ec, std::size_t n) {
      EXPECT_FALSE(ec);
      part.resize(n);
      done = true;
    });
    EXPECT_FALSE(done);
    link.io.restart();
    link.io.run();
    ASSERT_TRUE(done);
    got += part;
  }
  EXPECT_EQ(got, "early,late");
}

// A large burst's room goes back once it is written: the layer does not
// keep the size of its largest burst for the rest of the connection.
TEST(BurstStream, ALargeBurstsRoomIsLetGoOf) {
  Loopback loop;
  constexpr std::size_t kPiece = 60 << 10;  // a frame a writer's burst holds in one piece
  constexpr std::size_t kPieces = 40;
  const std::size_t before = test_support::heap_in_use();
  {
    // The burst is larger than the socket's buffers: the peer reads beside it.
    std::string got;
    std::thread reader([&] { got = loop.read_exactly(kPieces * kPiece + 3); });
    for (std::size_t i = 0; i < kPieces; ++i) EXPECT_FALSE(loop.write(std::string(kPiece, 'h'), true));
    EXPECT_FALSE(loop.write("end", false));
    reader.join();
    EXPECT_TRUE(got.ends_with("hhhend"));
  }
  const std::size_t after = test_support::heap_in_use();
  EXPECT_LT(after, before + (std::size_t{1} << 20)) << "the layer holds " << ((after - before) >> 20) << " MiB";
}

}  // namespace
}  // namespace qv::net
