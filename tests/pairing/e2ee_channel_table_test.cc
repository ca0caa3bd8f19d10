#include "pairing/e2ee_channel_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qv::pairing {
namespace {

E2eeKeyState keys(std::uint8_t fill) {
  std::array<std::uint8_t, 32> send{};
  std::array<std::uint8_t, 32> recv{};
  send.fill(fill);
  recv.fill(static_cast<std::uint8_t>(fill + 1));
  return E2eeKeyState{core::SecretKey(send), core::SecretKey(recv), 0, 0};
}

TEST(E2eeChannelTable, LookupsByExactClientId) {
  E2eeChannelTable table;
  EXPECT_FALSE(has_e2ee_channel(table, "c1"));
  EXPECT_EQ(find_e2ee_channel(table, "c1"), nullptr);
  EXPECT_EQ(e2ee_channel_device_id(table, "c1"), std::nullopt);

  register_e2ee_channel(table, "c1", "phone-a", keys(1));
  EXPECT_TRUE(has_e2ee_channel(table, "c1"));
  EXPECT_EQ(e2ee_channel_device_id(table, "c1"), "phone-a");
  for (std::string_view other : {"C1", "c1 ", "c", ""}) {
    EXPECT_FALSE(has_e2ee_channel(table, other)) << other;
    EXPECT_EQ(find_e2ee_channel(table, other), nullptr) << other;
  }
  // A client id with bytes that are not text is still just a key.
  const std::string odd("c\0\xff", 3);
  register_e2ee_channel(table, odd, "phone-b", keys(3));
  EXPECT_EQ(e2ee_channel_device_id(table, odd), "phone-b");
  EXPECT_FALSE(has_e2ee_channel(table, "c"));

  E2eeKeyHandle handle = find_e2ee_channel(table, "c1");
  ASSERT_NE(handle, nullptr);
  std::lock_guard lock(handle->mutex);
  EXPECT_EQ(handle->state.send_key.bytes()[0], 1);
  EXPECT_EQ(handle->state.recv_key.bytes()[0], 2);
  EXPECT_EQ(handle->state.send_counter, 0u);
  EXPECT_EQ(handle->state.recv_counter, 0u);
}

TEST(E2eeChannelTable, ARegistrationReplacesTheClientsChannel) {
  E2eeChannelTable table;
  register_e2ee_channel(table, "c1", "phone-a", keys(1));
  E2eeKeyHandle old = find_e2ee_channel(table, "c1");
  old->state.send_counter = 9;

  register_e2ee_channel(table, "c1", "phone-b", keys(5));
  E2eeKeyHandle fresh = find_e2ee_channel(table, "c1");
  EXPECT_NE(fresh, old);
  EXPECT_EQ(e2ee_channel_device_id(table, "c1"), "phone-b");
  EXPECT_EQ(fresh->state.send_counter, 0u);
  EXPECT_EQ(fresh->state.send_key.bytes()[0], 5);
  // The replaced channel lives on only in the hands of whoever still holds it.
  EXPECT_EQ(old.use_count(), 1);
  EXPECT_EQ(old->state.send_counter, 9u);
}

TEST(E2eeChannelTable, RemovalDropsOnlyTheTablesHold) {
  E2eeChannelTable table;
  register_e2ee_channel(table, "c1", "phone-a", keys(1));
  register_e2ee_channel(table, "c2", "phone-a", keys(2));
  E2eeKeyHandle in_flight = find_e2ee_channel(table, "c1");
  EXPECT_EQ(in_flight.use_count(), 2);
  table.remove("c1");
  table.remove("c1");
  table.remove("never");
  EXPECT_FALSE(has_e2ee_channel(table, "c1"));
  EXPECT_TRUE(has_e2ee_channel(table, "c2"));
  EXPECT_EQ(in_flight.use_count(), 1);
  std::lock_guard lock(in_flight->mutex);
  EXPECT_EQ(in_flight->state.recv_key.bytes()[0], 2);
}

// A channel taken away (a refusal) leaves a mark on its id while the
// connection lasts, until a new channel opens; the end of the connection,
// or of every connection, drops channel and mark together.
TEST(E2eeChannelTable, TakenChannelsAreMarkedUntilTheirConnectionEnds) {
  E2eeChannelTable table;
  table.remove("never");  // no channel: no mark
  EXPECT_FALSE(table.channel_taken("never"));
  for (const char* id : {"c1", "c2", "c3", "c4"}) register_e2ee_channel(table, id, "phone", keys(1));
  table.remove("c1");
  table.remove("c2");
  EXPECT_TRUE(table.channel_taken("c1"));
  EXPECT_FALSE(table.channel_taken("c3"));
  EXPECT_EQ(table.lookup("c1").keys, nullptr);
  EXPECT_TRUE(table.lookup("c1").taken);
  EXPECT_NE(table.lookup("c3").keys, nullptr);
  EXPECT_FALSE(table.lookup("c3").taken);

  // A new channel ends the mark.
  register_e2ee_channel(table, "c2", "phone", keys(2));
  EXPECT_FALSE(table.channel_taken("c2"));
  // The connection's end drops the channel or the mark, and leaves nothing.
  table.end("c1");
  table.end("c3");
  for (const char* id : {"c1", "c3"}) {
    EXPECT_FALSE(has_e2ee_channel(table, id)) << id;
    EXPECT_FALSE(table.channel_taken(id)) << id;
  }
  // Every connection at once, as when the relay connection ends.
  table.remove("c4");
  table.end_all();
  EXPECT_TRUE(table.empty());
  for (const char* id : {"c1", "c2", "c3", "c4"}) EXPECT_FALSE(table.lookup(id).taken) << id;
}

// Lookups, registrations and removals from many threads at once, while
// holders of key states keep advancing their counters.
TEST(E2eeChannelTable, ConcurrentUse) {
  auto table = std::make_shared<E2eeChannelTable>();
  std::atomic<std::uint64_t> sealed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = std::string("c").append(std::to_string(t % 2));
      for (int i = 0; i < 2000; ++i) {
        if (i % 3 == 0) register_e2ee_channel(*table, id, "phone", keys(static_cast<std::uint8_t>(t)));
        if (i % 7 == 0) table->remove(id);
        if (E2eeKeyHandle h = find_e2ee_channel(*table, id)) {
          std::lock_guard lock(h->mutex);
          ++h->state.send_counter;
          sealed.fetch_add(1, std::memory_order_relaxed);
        }
        (void)e2ee_channel_device_id(*table, id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(sealed.load(), 0u);
}

}  // namespace
}  // namespace qv::pairing
