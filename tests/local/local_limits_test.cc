// What the local server lets peers hold: the cap on sockets that have shown
// no credential (the longest waiting one makes room), the cap on what is
// queued for one phone (past it the message is dropped and the connection
// closed once), the shared inbound byte budget, and the limits' defaults
// and overrides.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <vector>

#include "local/byte_budget.h"
#include "local/local_clients.h"
#include "local/local_limits.h"
#include "local/unauthenticated_sockets.h"
#include "support/scoped_env.h"

namespace qv::local {
namespace {

namespace asio = boost::asio;

class Strangers : public ::testing::Test {
 protected:
  // A ticket whose close records `name` when it runs (on its strand).
  UnauthenticatedSockets::Ticket enter(const std::string& name) {
    auto ticket = pool.enter(asio::make_strand(io));
    ticket.bind([this, name] { closed.push_back(name); });
    return ticket;
  }
  void run() {
    io.restart();
    io.run();
  }

  asio::io_context io;
  UnauthenticatedSockets pool{3};
  std::vector<std::string> closed;
};

TEST_F(Strangers, PastTheCapTheLongestWaitingIsClosedToMakeRoom) {
  auto a = enter("a");
  auto b = enter("b");
  auto c = enter("c");
  run();
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(pool.size(), 3u);

  auto d = enter("d");
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"a"});
  EXPECT_EQ(pool.size(), 3u);

  // One that showed its credential leaves: the next newcomer displaces nobody.
  c.leave();
  EXPECT_EQ(pool.size(), 2u);
  auto e = enter("e");
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"a"});

  // The displaced one leaving later changes nothing; b is next in line.
  a.leave();
  EXPECT_EQ(pool.size(), 3u);
  auto f = enter("f");
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Strangers, AMovedSocketIsClosedThroughItsNewBindingAndAnEndedOneNotAtAll) {
  auto upgraded = enter("http connection");
  upgraded.bind([this] { closed.push_back("websocket"); });
  {
    auto gone = enter("gone");
  }  // ended: it left
  auto b = enter("b");
  auto c = enter("c");
  auto d = enter("d");
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"websocket"});
  EXPECT_EQ(pool.size(), 3u);

  // A ticket moved on still counts once and leaves once.
  UnauthenticatedSockets::Ticket moved = std::move(b);
  EXPECT_FALSE(b.held());
  EXPECT_EQ(pool.size(), 3u);
  moved.leave();
  EXPECT_EQ(pool.size(), 2u);
}

TEST(ByteBudget, HoldsUpToItsCapExactly) {
  ByteBudget budget(10);
  EXPECT_TRUE(budget.try_take(6));
  EXPECT_TRUE(budget.try_take(4));
  EXPECT_FALSE(budget.try_take(1));
  budget.give_back(3);
  EXPECT_FALSE(budget.try_take(4));
  EXPECT_TRUE(budget.try_take(3));
  EXPECT_EQ(budget.held(), 10u);
  EXPECT_FALSE(ByteBudget(5).try_take(6));
}

TEST(OutgoingQueueCap, PastItsCapTheMessageIsDroppedAndTheConnectionClosedOnce) {
  LocalClientRegistry registry;
  int overflows = 0;
  auto queue = std::make_shared<OutgoingQueue>(10, [&] { ++overflows; });
  auto [tx, rx] = async::make_channel<LocalOutgoing>();
  register_local_client(registry, "slow", std::move(tx), true, queue);
  auto [other_tx, other_rx] = async::make_channel<LocalOutgoing>();
  register_local_client(registry, "other", std::move(other_tx), true);

  deliver_to_local_client(registry, "slow", outbound::text_message("123456"));
  // Written: its bytes no longer count.
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  queue->written(*first);
  deliver_to_local_client(registry, "slow", outbound::text_message("1234567890"));
  EXPECT_EQ(overflows, 0);
  EXPECT_EQ(queue->bytes.held(), 10u);

  // One byte more, to it alone and to everyone: dropped, closed once; the
  // other connection, without a cap, gets its copy.
  deliver_to_local_client(registry, "slow", outbound::text_message("x"));
  deliver_to_local_client(registry, std::nullopt, outbound::text_message("y"));
  EXPECT_EQ(overflows, 1);
  // Once over, nothing more is queued, even after room is made.
  queue->written(outbound::text_message("1234567890"));
  deliver_to_local_client(registry, "slow", outbound::text_message("z"));
  close_all_local_clients(registry, LocalClose{});
  EXPECT_EQ(overflows, 1);

  std::vector<std::string> got;
  while (auto next = rx.try_recv()) got.push_back(std::get<outbound::WsMessage>(*next).data);
  EXPECT_EQ(got, std::vector<std::string>{"1234567890"});
  ASSERT_TRUE(other_rx.try_recv());
  EXPECT_TRUE(std::holds_alternative<LocalClose>(*other_rx.try_recv()));
}

TEST(LocalServerLimits, DefaultsAndTheirOverrides) {
  using std::chrono::milliseconds;
  using test_support::ScopedEnv;
  struct Row {
    const char* name;
    std::optional<const char*> value;
    milliseconds body;
    milliseconds claim;
    std::size_t inbound;
    std::size_t queued;
  };
  const milliseconds body = std::chrono::seconds(120);
  const milliseconds claim = std::chrono::seconds(15);
  const std::size_t inbound = 128u << 20;
  const std::size_t queued = 32u << 20;
  const Row rows[] = {
      {"QUILLVANE_DM_LOCAL_BODY_MS", std::nullopt, body, claim, inbound, queued},
      {"QUILLVANE_DM_LOCAL_BODY_MS", "250", milliseconds(250), claim, inbound, queued},
      {"QUILLVANE_DM_LOCAL_BODY_MS", "-1", body, claim, inbound, queued},
      {"QUILLVANE_DM_LOCAL_PAIR_CLAIM_MS", "300", body, milliseconds(300), inbound, queued},
      {"QUILLVANE_DM_LOCAL_PAIR_CLAIM_MS", "15s", body, claim, inbound, queued},
      {"QUILLVANE_DM_LOCAL_INBOUND_BYTES", "4194304", body, claim, 4194304, queued},
      {"QUILLVANE_DM_LOCAL_QUEUE_BYTES", "+1048576", body, claim, inbound, 1048576},
  };
  ScopedEnv unset[] = {{"QUILLVANE_DM_LOCAL_BODY_MS", nullptr},
                       {"QUILLVANE_DM_LOCAL_PAIR_CLAIM_MS", nullptr},
                       {"QUILLVANE_DM_LOCAL_INBOUND_BYTES", nullptr},
                       {"QUILLVANE_DM_LOCAL_QUEUE_BYTES", nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "=" + row.value.value_or("(unset)"));
    ScopedEnv env(row.name, row.value.value_or(nullptr));
    const LocalServerLimits limits = local_server_limits_from_env();
    EXPECT_EQ(limits.body_wait, row.body);
    EXPECT_EQ(limits.claim_wait, row.claim);
    EXPECT_EQ(limits.inbound_bytes, row.inbound);
    EXPECT_EQ(limits.queued_bytes, row.queued);
    EXPECT_EQ(limits.header_wait, std::chrono::seconds(120));
    EXPECT_EQ(limits.admission_wait, std::chrono::seconds(15));
  }
  EXPECT_EQ(unauthenticated_socket_cap(1024), 512u);
  EXPECT_EQ(unauthenticated_socket_cap(128), 64u);
  EXPECT_EQ(unauthenticated_socket_cap(10), 16u);
}

}  // namespace
}  // namespace qv::local
