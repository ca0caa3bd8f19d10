// The `wanted` flag of a persist, checked under the session's lane, against
// deletes that clear it first; the bad orderings are forced through the
// store's test seam.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "async/oneshot.h"
#include "async/runtime.h"
#include "records/record_store.h"
#include "test_util.h"

namespace qv::records {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::slurp;
using test::TempDir;

Json active_session(const std::string& id) { return Json{{"id", id}, {"updated_at", 1}, {"status", "active"}}; }

std::vector<Json> tool_calls(size_t n) {
  std::vector<Json> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Json{{"t", "tool_call"}, {"n", i}});
  return out;
}

std::vector<std::string> files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path().filename().string());
  return out;
}

TEST(RecordStoreGate, UnwantedPersistWritesNothing) {
  TempDir dir;
  const fs::path sessions = dir.path() / "sessions";
  SessionRecordStore store(sessions);
  async::Runtime rt;
  std::atomic<bool> wanted{false};
  rt.block_on(store.persist_session_record(active_session("s1"), tool_calls(2), "acp", &wanted));
  EXPECT_FALSE(fs::exists(sessions));
  EXPECT_FALSE(store.get_session_record("s1"));
  EXPECT_EQ(store.persisted_events("s1"), 0u);

  // A record written while wanted is not touched by later unwanted writes.
  wanted = true;
  rt.block_on(store.persist_session_record(active_session("s1"), tool_calls(2), "acp", &wanted));
  const std::string meta = slurp(sessions / "meta-s1.json");
  const std::string log = slurp(sessions / "log-s1.jsonl");
  wanted = false;
  rt.block_on(store.persist_session_record(active_session("s1"), tool_calls(5), "other", &wanted));
  store.persist_session_record_blocking(active_session("s1"), tool_calls(6), "other", &wanted);
  EXPECT_EQ(slurp(sessions / "meta-s1.json"), meta);
  EXPECT_EQ(slurp(sessions / "log-s1.jsonl"), log);
  auto record = store.get_session_record("s1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->events.size(), 2u);
  EXPECT_EQ(record->acp_session_id, "acp");
  EXPECT_EQ(store.persisted_events("s1"), 2u);

  // Without a flag the write always happens.
  rt.block_on(store.persist_session_record(active_session("s1"), tool_calls(3), "acp", nullptr));
  EXPECT_EQ(store.get_session_record("s1")->events.size(), 3u);
}

// A persist that found its flag set is held right after that check; the flag
// is then cleared and a delete asks for the session's lane before the
// persist goes on. However the two are scheduled, the delete must come last.
TEST(RecordStoreGate, DeleteAfterAPersistThatSawItsFlagSetLeavesNothing) {
  TempDir dir;
  const fs::path sessions = dir.path() / "sessions";
  SessionRecordStore store(sessions);
  // A record from before, so the delete has something to remove.
  store.persist_session_record_blocking(active_session("s1"), tool_calls(1), "acp");

  auto [held_tx, held_rx] = async::make_oneshot<bool>();
  auto [release_tx, release_rx] = async::make_oneshot<bool>();
  auto [waits_tx, waits_rx] = async::make_oneshot<bool>();
  store.set_test_hooks({
      .persist_checked = [&](std::string) -> async::Task<void> {
        held_tx.send(true);
        co_await release_rx.recv();
      },
      .delete_waits = [&](std::string) { waits_tx.send(true); },
  });

  async::Runtime rt;
  std::atomic<bool> wanted{true};
  bool deleted = false;
  rt.block_on([&]() -> async::Task<void> {
    auto ex = co_await async::asio::this_coro::executor;
    auto [persisted_tx, persisted_rx] = async::make_oneshot<bool>();
    auto [removed_tx, removed_rx] = async::make_oneshot<bool>();
    async::spawn(ex, [](SessionRecordStore& store, std::atomic<bool>& wanted,
                        async::OneShotSender<bool> done) -> async::Task<void> {
      co_await store.persist_session_record(active_session("s1"), tool_calls(4), "acp", &wanted);
      done.send(true);
    }(store, wanted, std::move(persisted_tx)));
    co_await held_rx.recv();
    // What a delete of a live session does: the flag off, then the delete.
    wanted = false;
    async::spawn(ex, [](SessionRecordStore& store, async::OneShotSender<bool> done) -> async::Task<void> {
      done.send((co_await store.delete_session_record("s1")).value_or(false));
    }(store, std::move(removed_tx)));
    co_await waits_rx.recv();
    release_tx.send(true);
    co_await persisted_rx.recv();
    deleted = (co_await removed_rx.recv()).value_or(false);
  }());
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(store.get_session_record("s1"));
  EXPECT_TRUE(files(sessions).empty());
  EXPECT_EQ(store.persisted_events("s1"), 0u);
}

// Persists and deletes on threads of their own, through the blocking forms,
// which share the lanes of the awaitable ones.
TEST(RecordStoreGate, DeleteRacingBlockingPersistsLeavesNothingBehind) {
  TempDir dir;
  const fs::path sessions = dir.path() / "sessions";
  SessionRecordStore store(sessions);
  for (int round = 0; round < 100; ++round) {
    const std::string id = std::string("s").append(std::to_string(round % 3));
    std::atomic<bool> wanted{true};
    std::atomic<int> done{0};
    std::thread writer([&] {
      for (size_t i = 1; i <= 12; ++i) {
        store.persist_session_record_blocking(active_session(id), tool_calls(i), "acp", &wanted);
        done.fetch_add(1);
      }
    });
    // Vary where the delete lands among the writes.
    const int after = round % 13;
    while (done.load() < after) std::this_thread::yield();
    wanted = false;
    store.delete_session_record_blocking(id);
    writer.join();
    ASSERT_FALSE(store.get_session_record(id)) << "round " << round;
    ASSERT_TRUE(files(sessions).empty()) << "round " << round;
    ASSERT_EQ(store.persisted_events(id), 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace qv::records
