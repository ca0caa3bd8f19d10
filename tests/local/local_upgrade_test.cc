// The local server in this process, for what only a seam can time: a
// stranger displaced while the answer to its upgrade is being written must
// be closed where its socket went, the WebSocket.
#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "local/in_process_server.h"

namespace qv::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// With room for one stranger, and no moment to show a step, a newcomer
// arrives just as a "/pair" socket's upgrade is answered: the upgrading
// socket is the one to go, and it must end then, though it sends nothing
// (it was counted out, so it would otherwise hold a descriptor that no cap
// covers until its claim wait).
TEST(LocalUpgrade, AStrangerDisplacedWhileItsUpgradeIsAnsweredIsClosed) {
  LocalServerLimits limits;
  limits.unauthenticated_sockets = 1;
  limits.moment = {};
  limits.claim_wait = std::chrono::minutes(10);
  InProcessServer server(limits);
  std::vector<UnauthenticatedSockets::Ticket> newcomers;
  server.router->sockets.upgrading = [&] {
    newcomers.push_back(server.router->sockets.strangers.enter(server.executor(), "192.0.2.1"));
  };
  server.serve();

  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
  beast::error_code ec;
  ws.handshake("127.0.0.1", "/pair", ec);
  beast::flat_buffer reply;
  if (!ec) {
    // Far sooner than its claim wait; a generous bound for a loaded machine.
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(60));
    bool done = false;
    ws.async_read(reply, [&](beast::error_code read_error, std::size_t) {
      ec = read_error;
      done = true;
    });
    while (!done) io.run_one();
  }
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, beast::error::timeout) << "the displaced socket was left open";
  EXPECT_EQ(newcomers.size(), 1u);
  beast::get_lowest_layer(ws).close();
}

}  // namespace
}  // namespace qv::local
