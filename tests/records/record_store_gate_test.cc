// The `wanted` flag of a persist, checked under the session's lane, against
// deletes that clear it first.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/record_store.h"
#include "test_util.h"

namespace qv::records {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::slurp;
using test::TempDir;

Json session(const std::string& id) { return Json{{"id", id}, {"updated_at", 1}, {"status", "active"}}; }

std::vector<Json> events(size_t n) {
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
  std::atomic<bool> wanted{false};
  store.persist_session_record(session("s1"), events(2), "acp", &wanted);
  EXPECT_FALSE(fs::exists(sessions));
  EXPECT_FALSE(store.get_session_record("s1"));
  EXPECT_EQ(store.persisted_events("s1"), 0u);

  // A record written while wanted is not touched by later unwanted writes.
  wanted = true;
  store.persist_session_record(session("s1"), events(2), "acp", &wanted);
  const std::string meta = slurp(sessions / "meta-s1.json");
  const std::string log = slurp(sessions / "log-s1.jsonl");
  wanted = false;
  store.persist_session_record(session("s1"), events(5), "other", &wanted);
  EXPECT_EQ(slurp(sessions / "meta-s1.json"), meta);
  EXPECT_EQ(slurp(sessions / "log-s1.jsonl"), log);
  auto record = store.get_session_record("s1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->events.size(), 2u);
  EXPECT_EQ(record->acp_session_id, "acp");
  EXPECT_EQ(store.persisted_events("s1"), 2u);

  // Without a flag the write always happens.
  store.persist_session_record(session("s1"), events(3), "acp", nullptr);
  EXPECT_EQ(store.get_session_record("s1")->events.size(), 3u);
}

TEST(RecordStoreGate, DeleteRacingPersistsLeavesNothingBehind) {
  TempDir dir;
  const fs::path sessions = dir.path() / "sessions";
  SessionRecordStore store(sessions);
  for (int round = 0; round < 300; ++round) {
    const std::string id = "s" + std::to_string(round % 3);
    std::atomic<bool> wanted{true};
    std::atomic<int> done{0};
    std::thread writer([&] {
      for (size_t i = 1; i <= 12; ++i) {
        store.persist_session_record(session(id), events(i), "acp", &wanted);
        done.fetch_add(1);
      }
    });
    // Vary where the delete lands among the writes.
    const int after = round % 13;
    while (done.load() < after) std::this_thread::yield();
    wanted = false;
    store.delete_session_record(id);
    writer.join();
    ASSERT_FALSE(store.get_session_record(id)) << "round " << round;
    ASSERT_TRUE(files(sessions).empty()) << "round " << round;
    ASSERT_EQ(store.persisted_events(id), 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace qv::records
