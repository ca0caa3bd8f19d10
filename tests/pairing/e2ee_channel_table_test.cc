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

// A removed channel's id stays retired (nothing may go to it in the clear)
// until a new channel opens for it or a prune finds nothing naming it.
TEST(E2eeChannelTable, RetiredIdsAndTheirPruning) {
  E2eeChannelTable table;
  EXPECT_FALSE(table.any_retired());
  table.remove("never");  // no channel: nothing retired
  EXPECT_FALSE(table.any_retired());
  for (const char* id : {"c1", "c2", "c3", "c4"}) register_e2ee_channel(table, id, "phone", keys(1));
  table.remove("c1");
  EXPECT_TRUE(table.retired("c1"));
  EXPECT_FALSE(table.retired("c2"));

  // Every channel at once, as when the relay connection ends.
  table.remove_all();
  for (const char* id : {"c1", "c2", "c3", "c4"}) {
    EXPECT_FALSE(has_e2ee_channel(table, id)) << id;
    EXPECT_TRUE(table.retired(id)) << id;
  }
  // A new channel ends its id's retirement.
  register_e2ee_channel(table, "c4", "phone", keys(2));
  EXPECT_FALSE(table.retired("c4"));

  const E2eeChannelTable::RetiredIds listed = table.retired_ids();
  EXPECT_EQ(listed.ids.size(), 3u);
  // Retired after the listing: not pruned by it.
  table.remove("c4");
  TextMap<bool> targeted;
  targeted.emplace("c2", true);
  table.prune_retired(listed.mark, targeted);
  EXPECT_FALSE(table.retired("c1"));
  EXPECT_TRUE(table.retired("c2"));
  EXPECT_FALSE(table.retired("c3"));
  EXPECT_TRUE(table.retired("c4"));

  table.prune_retired(table.retired_ids().mark, {});
  EXPECT_FALSE(table.any_retired());
}

// Lookups, registrations and removals from many threads at once, while
// holders of key states keep advancing their counters.
TEST(E2eeChannelTable, ConcurrentUse) {
  auto table = std::make_shared<E2eeChannelTable>();
  std::atomic<std::uint64_t> sealed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "c" + std::to_string(t % 2);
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
