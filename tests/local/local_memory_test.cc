// What the local server holds of large messages once they are handled, as
// the allocator counts it, and when it hands memory back: the router keeps
// nothing of what it routed or dropped, trims follow large messages, large
// replies and waves of connections, trims keep their pace, and a large
// message's read buffer is kept for the next only while large ones come.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/bytes.h"
#include "json/writer.h"
#include "local/heap_release.h"
#include "local/in_process_server.h"
#include "local/local_clients.h"
#include "outbound/daemon_message.h"
#include "records/binary_history.h"
#include "support/heap_in_use.h"

namespace qv::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string text_of(const LocalOutgoing& message) { return std::get<outbound::WsMessage>(message).data; }

// Large messages through the router: one laid out by the daemon's writer,
// one read again, a binary frame, and one it drops. Once the phone has
// taken what it was sent, the router holds none of them, though it has
// routed nothing since.
TEST(LocalMemory, TheRouterHoldsNothingOfWhatItRoutedOrDropped) {
  asio::io_context io;
  auto registry = std::make_shared<LocalClientRegistry>();
  auto [phone_tx, phone] = async::make_channel<LocalOutgoing>();
  register_local_client(*registry, "a", std::move(phone_tx), true);
  auto [tx, rx] = async::make_channel<outbound::WsMessage>();
  asio::co_spawn(io, run_local_outbound_router(std::move(rx), registry), asio::detached);
  io.poll();

  const std::size_t before = test_support::heap_in_use();
  std::string laid_out_payload;
  {
    const std::string pad(8 * kMiB, 'x');
    const json::Json payload{{"t", "big"}, {"pad", pad}};
    laid_out_payload = json::dump(payload);
    tx.send(outbound::daemon_message({"a", 1}, payload));
    tx.send(outbound::text_message(R"({"type":"daemon_message","target_client_id":"a","payload":{"t":"again","pad":")" +
                                   pad + R"("}})"));
    const auto frame = records::build_binary_history_frame(R"({"target_client_id":"a"})", core::as_bytes(pad));
    tx.send(outbound::binary_message(std::string(core::as_chars(frame))));
    tx.send(outbound::text_message(R"({"type":"rest_response","payload":")" + pad + R"("})"));
    tx.send(outbound::daemon_message({"a", 1}, json::Json{{"t", "last"}}));
  }
  io.poll();
  {
    std::vector<std::string> got;
    while (auto next = phone.try_recv()) got.push_back(text_of(*next));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], laid_out_payload);
    EXPECT_TRUE(got[1].starts_with(R"({"t":"again","pad":"xxx)")) << got[1].substr(0, 40);
    EXPECT_EQ(got[2].size(), records::kFrameHeaderBytes + 24 + 8 * kMiB);
    EXPECT_EQ(got[3], R"({"t":"last"})");
    EXPECT_EQ(got[1].size(), laid_out_payload.size() + 2);  // "again" for "big"
    laid_out_payload.clear();
    laid_out_payload.shrink_to_fit();
  }
  const std::size_t after = test_support::heap_in_use();
  EXPECT_LT(after, before + kMiB) << "the router holds " << (after - before) / kMiB << " MiB";
}

// Trims come no closer together than their pace, however often they are
// asked for, and the latest request is followed by one once it has settled.
TEST(HeapRelease, TrimsKeepTheirPaceAndFollowTheLatestRequest) {
  asio::io_context io;
  auto busy = asio::make_work_guard(io);  // each run_for runs its whole time
  std::vector<Clock::time_point> trims;
  const HeapRelease::Pacing pacing{.every = milliseconds(300), .settle = milliseconds(20)};
  HeapRelease heap([&] { trims.push_back(Clock::now()); }, pacing);
  Clock::time_point last_request;
  for (int i = 0; i < 20; ++i) {
    last_request = Clock::now();
    heap.request(io.get_executor());
    io.run_for(milliseconds(60));
  }
  io.run_for(pacing.every + milliseconds(200));
  ASSERT_FALSE(trims.empty());
  for (std::size_t i = 1; i < trims.size(); ++i) {
    EXPECT_GE(trims[i] - trims[i - 1], pacing.every) << "trims " << i - 1 << " and " << i;
  }
  EXPECT_GE(trims.back(), last_request + pacing.settle);
  // 1.2 s of requests: one trim at the start of each pace at most.
  EXPECT_LE(trims.size(), 6u);
}

// A phone on a plaintext session connection, driven from the test's thread.
class TestPhone {
 public:
  TestPhone(std::uint16_t port, const std::string& credential) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/?credential=" + credential);
    ws_.read_message_max(64 * kMiB);
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  std::string next() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<beast::tcp_stream> ws_;
};

// Waits (a generous bound for a loaded machine) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// Each kind of work that leaves much memory free asks for a trim: a large
// message read (one nobody answers), a large reply written, and a wave of
// connections that ended.
TEST(LocalMemory, LargeMessagesLargeRepliesAndWavesOfConnectionsAreFollowedByATrim) {
  std::atomic<int> trims{0};
  InProcessServer server(LocalServerLimits{}, HeapRelease([&] { ++trims; }, {.every = milliseconds(0)}));
  const auto wide = server.home() / "wide";
  std::filesystem::create_directory(wide);
  for (int i = 0; i < 4500; ++i) {
    std::ofstream(wide / (std::to_string(10000 + i) + std::string(240, 'w')));
  }
  server.serve();
  TestPhone phone(server.port, server.credential());

  phone.send(R"({"t":"not_a_message","pad":")" + std::string(2 * kMiB, 'x') + R"("})");
  EXPECT_TRUE(eventually([&] { return trims >= 1; })) << "no trim after a large message";

  const int before_reply = trims;
  phone.send(json::dump(json::Json{{"t", "list_dir"}, {"path", wide.string()}}));
  EXPECT_GE(phone.next().size(), kMiB);
  EXPECT_TRUE(eventually([&] { return trims > before_reply; })) << "no trim after a large reply";

  const int before_wave = trims;
  {
    asio::io_context io;
    std::vector<tcp::socket> wave;
    for (int i = 0; i < 80; ++i) {
      wave.emplace_back(io).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
    }
    ASSERT_TRUE(eventually([&] { return server.router->sockets.strangers.size() >= 80; }));
  }
  EXPECT_TRUE(eventually([&] { return trims > before_wave; })) << "no trim after a wave of connections";
}

// Phones that never read, each with megabytes of replies queued, then
// gone: what was queued for them is let go of, all of it.
TEST(LocalMemory, RepliesQueuedForPhonesThatNeverReadAreLetGoOfWhenTheyGo) {
  InProcessServer server(LocalServerLimits{});
  const auto folder = server.home() / "listed";
  std::filesystem::create_directory(folder);
  for (int i = 0; i < 250; ++i) std::ofstream(folder / std::to_string(1000 + i).append(200, 'n'));
  server.serve();
  const std::string request = json::dump(json::Json{{"t", "list_dir"}, {"path", folder.string()}});
  {
    // Connected and served once, so that what a phone costs while idle
    // is in the baseline.
    TestPhone first(server.port, server.credential());
    first.send(request);
    first.next();
  }
  ASSERT_TRUE(eventually([&] { return local_client_count(*server.state().local_clients) == 0; }));
  const std::size_t before = test_support::heap_in_use();
  {
    std::vector<std::unique_ptr<TestPhone>> phones;
    for (int i = 0; i < 8; ++i) {
      phones.push_back(std::make_unique<TestPhone>(server.port, server.credential()));
      for (int n = 0; n < 200; ++n) phones.back()->send(request);
    }
    ASSERT_TRUE(eventually([&] { return test_support::heap_in_use() > before + 40 * kMiB; }))
        << "replies queued: " << (test_support::heap_in_use() - before) / kMiB << " MiB";
  }
  ASSERT_TRUE(eventually([&] { return local_client_count(*server.state().local_clients) == 0; }));
  EXPECT_TRUE(eventually([&] { return test_support::heap_in_use() < before + 2 * kMiB; }))
      << (test_support::heap_in_use() - before) / kMiB << " MiB still held";
}

}  // namespace
}  // namespace qv::local
