#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "pairing/pairing_context.h"
#include "store_fixture.h"

namespace qv::pairing {
namespace {

namespace fs = std::filesystem;

using testing::device_with_credential;
using testing::StoreTest;

class ClientTables : public StoreTest {
 protected:
  void SetUp() override {
    PairingStore store{store_path(), {device_with_credential("phone-a", "cred-a"),
                                      device_with_credential("phone-b", "cred-b")}};
    ASSERT_TRUE(save_pairing_store(store));
    auto made = new_pairing_context("qv-test", dir());
    ASSERT_TRUE(made) << made.error().message();
    context = *made;
  }

  std::optional<bool> flag(std::string_view client_id) const {
    auto flags = context->client_auth_flags.lock();
    auto it = flags->find(client_id);
    if (it == flags->end()) return std::nullopt;
    return it->second;
  }

  std::string last_seen(std::size_t row) const { return context->store.lock()->devices[row].last_seen_at; }

  SharedPairingContext context;
};

TEST_F(ClientTables, AuthorizationFollowsTheLastCredential) {
  EXPECT_FALSE(is_client_authorized(*context, "c1"));  // never sent auth
  EXPECT_EQ(flag("c1"), std::nullopt);

  EXPECT_FALSE(authorize_client(*context, "c1", "wrong"));
  EXPECT_FALSE(is_client_authorized(*context, "c1"));
  EXPECT_EQ(flag("c1"), true);
  EXPECT_EQ(authorized_device_id(*context, "c1"), std::nullopt);  // refused only: no device

  EXPECT_TRUE(authorize_client(*context, "c1", " cred-a\n"));
  EXPECT_TRUE(is_client_authorized(*context, "c1"));
  EXPECT_EQ(authorized_device_id(*context, "c1"), "phone-a");

  EXPECT_FALSE(authorize_client(*context, "c1", std::nullopt));
  EXPECT_FALSE(is_client_authorized(*context, "c1"));
  // The earlier success's device stays until the client is forgotten.
  EXPECT_EQ(authorized_device_id(*context, "c1"), "phone-a");

  EXPECT_TRUE(authorize_client(*context, "c1", "cred-b"));
  EXPECT_EQ(authorized_device_id(*context, "c1"), "phone-b");
}

TEST_F(ClientTables, ASealedAuthMustNameTheChannelsDevice) {
  const std::string b_seen = last_seen(1);
  EXPECT_FALSE(authorize_sealed_client(*context, "c1", "cred-b", "phone-a"));
  EXPECT_FALSE(is_client_authorized(*context, "c1"));
  EXPECT_EQ(flag("c1"), true);
  EXPECT_EQ(authorized_device_id(*context, "c1"), std::nullopt);
  EXPECT_NE(last_seen(1), b_seen);  // the other device's credential was still checked

  EXPECT_FALSE(authorize_sealed_client(*context, "c1", "cred-a", "PHONE-A"));
  EXPECT_FALSE(authorize_sealed_client(*context, "c1", "", "phone-a"));
  EXPECT_TRUE(authorize_sealed_client(*context, "c1", "cred-a", "phone-a"));
  EXPECT_TRUE(is_client_authorized(*context, "c1"));
  EXPECT_EQ(authorized_device_id(*context, "c1"), "phone-a");
}

TEST_F(ClientTables, ClientsAreKeptApartEvenForOneDevice) {
  EXPECT_TRUE(authorize_client(*context, "c1", "cred-a"));
  EXPECT_TRUE(authorize_client(*context, "c2", "cred-a"));
  EXPECT_FALSE(authorize_client(*context, "c3", "cred-x"));
  EXPECT_EQ(authorized_device_id(*context, "c1"), "phone-a");
  EXPECT_EQ(authorized_device_id(*context, "c2"), "phone-a");
  forget_client(*context, "c1");
  EXPECT_FALSE(is_client_authorized(*context, "c1"));
  EXPECT_TRUE(is_client_authorized(*context, "c2"));
  EXPECT_EQ(authorized_device_id(*context, "c2"), "phone-a");
  EXPECT_EQ(flag("c3"), true);
  // Ids are exact bytes.
  EXPECT_FALSE(is_client_authorized(*context, "C2"));
  EXPECT_FALSE(is_client_authorized(*context, "c2 "));
}

TEST_F(ClientTables, ForgettingAClientEmptiesEveryTable) {
  ASSERT_TRUE(authorize_client(*context, "c1", "cred-a"));
  register_e2ee_channel(*context->e2ee_channels, "c1", "phone-a", E2eeKeyState{});
  E2eeKeyHandle in_flight = find_e2ee_channel(*context->e2ee_channels, "c1");
  ASSERT_NE(in_flight, nullptr);

  forget_client(*context, "c1");
  EXPECT_FALSE(is_client_authorized(*context, "c1"));
  EXPECT_EQ(flag("c1"), std::nullopt);
  EXPECT_EQ(authorized_device_id(*context, "c1"), std::nullopt);
  EXPECT_FALSE(has_e2ee_channel(*context->e2ee_channels, "c1"));
  EXPECT_EQ(find_e2ee_channel(*context->e2ee_channels, "c1"), nullptr);
  // A seal already under way keeps its own reference.
  {
    std::lock_guard lock(in_flight->mutex);
    in_flight->state.send_counter += 1;
  }
  EXPECT_EQ(in_flight.use_count(), 1);

  // Twice, and for an id never seen: nothing happens.
  forget_client(*context, "c1");
  forget_client(*context, "never-seen");
  EXPECT_TRUE(context->client_auth_flags.lock()->empty());
  EXPECT_TRUE(context->client_devices.lock()->empty());
}

// The relay connection that carried every client ended.
TEST_F(ClientTables, ForgettingAllClientsEmptiesEveryTableAndDropsEveryChannel) {
  ASSERT_TRUE(authorize_client(*context, "c1", "cred-a"));
  ASSERT_FALSE(authorize_client(*context, "c2", "wrong"));
  register_e2ee_channel(*context->e2ee_channels, "c3", "phone-b", E2eeKeyState{});
  ASSERT_EQ(note_client_refusal(*context, "c2", std::chrono::steady_clock::now()), 0u);

  forget_all_clients(*context);
  EXPECT_TRUE(context->client_auth_flags.lock()->empty());
  EXPECT_TRUE(context->client_devices.lock()->empty());
  EXPECT_TRUE(context->client_refusals.lock()->empty());
  EXPECT_FALSE(has_e2ee_channel(*context->e2ee_channels, "c3"));
  // The connection is gone: nothing is left under the id, not even a mark.
  EXPECT_FALSE(context->e2ee_channels->channel_taken("c3"));
  EXPECT_FALSE(is_client_authorized(*context, "c1"));
  // A refusal after it is a first one again.
  EXPECT_EQ(note_client_refusal(*context, "c2", std::chrono::steady_clock::now()), 0u);
}

// The first refusal of a client is logged, then at most one a minute, that one
// counting those left out; each client on its own.
TEST_F(ClientTables, RefusalsAreLoggedOnceThenOnceAMinuteWithACount) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(note_client_refusal(*context, "c1", t0), 0u);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(note_client_refusal(*context, "c1", t0 + std::chrono::seconds(i)), std::nullopt);
  }
  EXPECT_EQ(note_client_refusal(*context, "c2", t0 + std::chrono::seconds(1)), 0u);
  EXPECT_EQ(note_client_refusal(*context, "c1", t0 + kRefusalLogInterval - std::chrono::milliseconds(1)),
            std::nullopt);
  EXPECT_EQ(note_client_refusal(*context, "c1", t0 + kRefusalLogInterval), 6u);
  EXPECT_EQ(note_client_refusal(*context, "c1", t0 + kRefusalLogInterval + std::chrono::seconds(1)), std::nullopt);

  // The connection ended: its next refusal is a first one again.
  forget_client_refusals(*context, "c1");
  EXPECT_EQ(note_client_refusal(*context, "c1", t0 + kRefusalLogInterval + std::chrono::seconds(2)), 0u);
  // A refusal that forgets the client keeps its record.
  forget_client(*context, "c2");
  EXPECT_EQ(note_client_refusal(*context, "c2", t0 + std::chrono::seconds(3)), std::nullopt);
}

// A relay that names ever new clients cannot grow the records past the bound.
TEST_F(ClientTables, RefusalRecordsStayBounded) {
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kRefusalLogClients + 10; ++i) {
    EXPECT_EQ(note_client_refusal(*context, std::string("c").append(std::to_string(i)), t0), 0u);
  }
  EXPECT_LE(context->client_refusals.lock()->size(), kRefusalLogClients);
  // Records idle for a minute go first.
  context->client_refusals.lock()->clear();
  for (std::size_t i = 0; i < kRefusalLogClients - 1; ++i) {
    ASSERT_EQ(note_client_refusal(*context, std::string("c").append(std::to_string(i)), t0), 0u);
  }
  EXPECT_EQ(note_client_refusal(*context, "recent", t0 + kRefusalLogInterval / 2), 0u);
  EXPECT_EQ(note_client_refusal(*context, "new", t0 + kRefusalLogInterval), 0u);
  EXPECT_EQ(context->client_refusals.lock()->size(), 2u);
  EXPECT_EQ(note_client_refusal(*context, "recent", t0 + kRefusalLogInterval), std::nullopt);
}

// Across all clients at most a few refusal lines a second are written,
// however many clients there are; the lines left out are counted in one line
// a minute.
TEST_F(ClientTables, RefusalLinesAreBoundedInTotal) {
  const auto t0 = std::chrono::steady_clock::now();
  core::log::LogCapture logs("warn");
  const auto refuse = [&](int client, std::chrono::steady_clock::time_point at) {
    const std::string id = std::string("c").append(std::to_string(client));
    warn_client_refusal(*context, "quillvane::relay", "relay client message before/without auth; closing", id,
                        {{"client_id", id}}, at);
  };
  for (int i = 0; i < 1000; ++i) refuse(i, t0 + std::chrono::milliseconds(i % 1000));
  EXPECT_EQ(logs.lines().size(), kRefusalLinesPerSecond);
  // The next second allows as many again; the count waits for its minute.
  for (int i = 1000; i < 2000; ++i) refuse(i, t0 + std::chrono::seconds(1) + std::chrono::microseconds(i));
  EXPECT_EQ(logs.lines().size(), 2 * kRefusalLinesPerSecond);
  EXPECT_FALSE(logs.contains("client refusal lines left out of the log"));
  logs.clear();
  refuse(5000, t0 + kRefusalSummaryInterval + std::chrono::seconds(1));
  ASSERT_EQ(logs.lines().size(), 2u) << logs.lines().front();
  EXPECT_TRUE(logs.contains("WARN quillvane::relay: client refusal lines left out of the log unlogged=" +
                            std::to_string(2000 - 2 * kRefusalLinesPerSecond)));
  EXPECT_TRUE(logs.contains("client_id=c5000"));
  // Once told, the count starts again.
  logs.clear();
  refuse(5001, t0 + kRefusalSummaryInterval + std::chrono::seconds(3));
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(ClientTables, DroppingARelayPairingWaiter) {
  auto [tx1, rx1] = async::make_channel<RelayPairingEvent>();
  auto [tx2, rx2] = async::make_channel<RelayPairingEvent>();
  tx1.send(PairPendingPayload{"p1", "123456", "2024-05-01T10:02:00Z"});
  {
    auto pending = context->pending_relay_pairings.lock();
    pending->waiters.emplace("req-1", std::move(tx1));
    pending->waiters.emplace("req-2", std::move(tx2));
    pending->pairing_ids.emplace("p1", "req-1");
    pending->pairing_ids.emplace("p1-again", "req-1");
    pending->pairing_ids.emplace("p2", "req-2");
  }

  drop_relay_pairing_waiter(*context, "unknown");
  EXPECT_EQ(context->pending_relay_pairings.lock()->waiters.size(), 2u);
  EXPECT_EQ(context->pending_relay_pairings.lock()->pairing_ids.size(), 3u);

  drop_relay_pairing_waiter(*context, "req-1");
  {
    auto pending = context->pending_relay_pairings.lock();
    EXPECT_FALSE(pending->waiters.contains("req-1"));
    EXPECT_TRUE(pending->waiters.contains("req-2"));
    EXPECT_EQ(pending->pairing_ids.size(), 1u);
    EXPECT_EQ(pending->pairing_ids.at("p2"), "req-2");
  }
  // The queued event is still delivered, then the stream ends.
  auto first = rx1.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<PairPendingPayload>(*first).code, "123456");
  EXPECT_EQ(rx1.try_recv().error(), async::TryRecvError::closed);
  EXPECT_EQ(rx2.try_recv().error(), async::TryRecvError::empty);

  drop_relay_pairing_waiter(*context, "req-1");  // already gone
  EXPECT_EQ(context->pending_relay_pairings.lock()->waiters.size(), 1u);
}

TEST_F(ClientTables, TheLatestCeremonySubscriberWins) {
  clear_e2ee_ceremony_subscriber(*context);  // empty slot: nothing happens
  EXPECT_FALSE(context->e2ee_ceremony_notifier.lock()->has_value());

  auto first = subscribe_e2ee_ceremony(*context);
  auto second = subscribe_e2ee_ceremony(*context);
  EXPECT_EQ(first.try_recv().error(), async::TryRecvError::closed);
  EXPECT_EQ(second.try_recv().error(), async::TryRecvError::empty);

  // What the enrollment does when it reports: take the sender out and send.
  std::optional<async::Sender<E2eeEnrolledNotice>> sender;
  std::swap(sender, *context->e2ee_ceremony_notifier.lock());
  ASSERT_TRUE(sender);
  EXPECT_TRUE(sender->send(E2eeEnrolledNotice{"Pixel", {"alpha", "bravo"}}));
  sender.reset();
  auto notice = second.try_recv();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->device_name, "Pixel");
  EXPECT_EQ(second.try_recv().error(), async::TryRecvError::closed);

  auto third = subscribe_e2ee_ceremony(*context);
  clear_e2ee_ceremony_subscriber(*context);
  EXPECT_EQ(third.try_recv().error(), async::TryRecvError::closed);
  EXPECT_FALSE(context->e2ee_ceremony_notifier.lock()->has_value());
}

}  // namespace
}  // namespace qv::pairing
