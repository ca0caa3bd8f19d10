// The burst layer under a WebSocket writer: held writes go out with the next
// one, in order, and the room a large burst took is let go of afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "net/burst_stream.h"
#include "support/heap_in_use.h"

namespace qv::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A connected pair on loopback: the burst layer on one end, a plain socket
// on the other.
struct Pair {
  Pair() : writer(io), reader(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    writer.next_layer().connect(acceptor.local_endpoint());
    reader = acceptor.accept();
  }
  asio::io_context io;
  BurstStream<boost::beast::tcp_stream> writer;
  tcp::socket reader;
};

// Writes each of `held` held back, then `last`, as a writer's burst does;
// returns what the other end read.
std::string burst(Pair& pair, const std::vector<std::string>& held, const std::string& last) {
  std::string sent;
  for (const auto& piece : held) sent += piece;
  sent += last;
  std::string got(sent.size(), '\0');
  bool read_done = false;
  asio::async_read(pair.reader, asio::buffer(got), [&](boost::system::error_code ec, std::size_t) {
    EXPECT_FALSE(ec) << ec.message();
    read_done = true;
  });
  for (const auto& piece : held) {
    bool done = false;
    pair.writer.hold_next_write(true);
    pair.writer.async_write_some(asio::buffer(piece), [&](boost::system::error_code ec, std::size_t n) {
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, piece.size());
      done = true;
    });
    while (!done) pair.io.run_one();
  }
  bool written = false;
  asio::async_write(pair.writer, asio::buffer(last), [&](boost::system::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, last.size());
    written = true;
  });
  while (!(read_done && written)) pair.io.run_one();
  pair.io.restart();
  EXPECT_EQ(got, sent);
  return got;
}

TEST(BurstStream, HeldWritesGoOutWithTheNextInOrder) {
  Pair pair;
  EXPECT_EQ(burst(pair, {"first,", "second,"}, "third"), "first,second,third");
  EXPECT_EQ(burst(pair, {"fourth,"}, "fifth"), "fourth,fifth");
}

// A large burst's room goes back once it is written: the layer does not
// keep the size of its largest burst for the rest of the connection.
TEST(BurstStream, ALargeBurstsRoomIsLetGoOf) {
  Pair pair;
  const std::size_t before = test_support::heap_in_use();
  {
    // As a writer's burst of frames of 60 KiB, each written in one piece.
    const std::vector<std::string> held(40, std::string(60 << 10, 'h'));
    EXPECT_EQ(burst(pair, held, "end").size(), 40 * (60 << 10) + 3);
  }
  const std::size_t after = test_support::heap_in_use();
  EXPECT_LT(after, before + kMiB) << "the layer holds " << (after - before) / kMiB << " MiB";
}

}  // namespace
}  // namespace qv::net
