// The append form of a persist: only the events after those the store holds
// are handed over and written, on the same log (with its torn-tail repair)
// as the whole-history form.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "core/log_capture.h"
#include "records/record_load.h"
#include "records/record_store.h"
#include "test_util.h"

namespace qv::records {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::slurp;
using test::spit;
using test::TempDir;
using Result = SessionRecordStore::AppendResult;

Json counted_session(const std::string& id, int turns = 0) {
  return Json{{"id", id}, {"updated_at", 1}, {"status", "active"}, {"turn_count", turns}};
}

std::vector<Json> chunks(size_t n, size_t from = 0) {
  std::vector<Json> out;
  for (size_t i = from; i < from + n; ++i) out.push_back(Json{{"t", "chunk"}, {"n", i}});
  return out;
}

std::vector<Json> loaded(const fs::path& dir, const std::string& id) {
  auto store = load_session_records(dir);
  auto record = store->get_session_record(id);
  return record ? record->events : std::vector<Json>{};
}

struct RecordAppend : ::testing::Test {
  TempDir tmp;
  fs::path dir = tmp.path() / "sessions";
  async::Runtime rt;

  Result append(SessionRecordStore& store, Json description, uint64_t first, std::vector<Json> more,
                const std::atomic<bool>* wanted = nullptr) {
    return rt.block_on(store.append_session_record(std::move(description), first, std::move(more), "acp-1", wanted));
  }
};

TEST_F(RecordAppend, AddsOnlyTheNewEventsToTheRecordAndTheLog) {
  SessionRecordStore store(dir);
  EXPECT_EQ(append(store, counted_session("a"), 0, chunks(2)), Result::written);
  const std::string first = slurp(dir / "log-a.jsonl");
  EXPECT_EQ(append(store, counted_session("a", 1), 2, chunks(3, 2)), Result::written);
  // The lines already there are untouched; the new ones follow with their indexes.
  const std::string log = slurp(dir / "log-a.jsonl");
  EXPECT_EQ(log.substr(0, first.size()), first);
  EXPECT_NE(log.find(R"({"event_index":4,)"), std::string::npos);
  EXPECT_EQ(store.persisted_events("a"), 5u);
  auto record = store.get_session_record("a");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->events, chunks(5));
  EXPECT_EQ(record->session["turn_count"], 1);
  EXPECT_EQ(record->acp_session_id, "acp-1");
  EXPECT_NE(slurp(dir / "meta-a.json").find(R"("last_event_index": 4)"), std::string::npos);
  // Nothing new still rewrites the description.
  EXPECT_EQ(append(store, counted_session("a", 2), 5, {}), Result::written);
  EXPECT_EQ(slurp(dir / "log-a.jsonl"), log);
  EXPECT_EQ(store.get_session_record("a")->session["turn_count"], 2);
  EXPECT_EQ(loaded(dir, "a"), chunks(5));
}

TEST_F(RecordAppend, OutOfStepOrUnwantedChangesNothing) {
  SessionRecordStore store(dir);
  EXPECT_EQ(append(store, counted_session("none"), 1, chunks(1, 1)), Result::out_of_step);
  EXPECT_FALSE(store.get_session_record("none"));
  EXPECT_FALSE(fs::exists(dir));

  store.persist_session_record_blocking(counted_session("a"), chunks(2), "acp-0");
  const std::string log = slurp(dir / "log-a.jsonl");
  const std::string meta = slurp(dir / "meta-a.json");
  std::atomic<bool> unwanted{false};
  struct Row {
    Json description;
    uint64_t first;
    const std::atomic<bool>* wanted;
    Result result;
  };
  for (const Row& r : {Row{counted_session("a"), 1, nullptr, Result::out_of_step},
                       Row{counted_session("a"), 3, nullptr, Result::out_of_step},
                       Row{counted_session("a"), 2, &unwanted, Result::unwanted},
                       Row{Json::array(), 2, nullptr, Result::unwanted},
                       Row{Json{{"name", "no id"}}, 2, nullptr, Result::unwanted}}) {
    EXPECT_EQ(append(store, r.description, r.first, chunks(1, r.first), r.wanted), r.result)
        << r.description << " " << r.first;
    EXPECT_EQ(slurp(dir / "log-a.jsonl"), log);
    EXPECT_EQ(slurp(dir / "meta-a.json"), meta);
    EXPECT_EQ(store.get_session_record("a")->events, chunks(2));
    EXPECT_EQ(store.get_session_record("a")->acp_session_id, "acp-0");
  }
}

TEST_F(RecordAppend, EventsAnEarlierWriteLeftOffTheLogGoFirst) {
  SessionRecordStore store(dir);
  ASSERT_EQ(append(store, counted_session("a"), 0, chunks(2)), Result::written);
  // A directory in the way of the log: the record grows, the log does not.
  fs::rename(dir / "log-a.jsonl", tmp.path() / "saved");
  fs::create_directory(dir / "log-a.jsonl");
  {
    core::log::LogCapture logs;
    EXPECT_EQ(append(store, counted_session("a"), 2, chunks(2, 2)), Result::written);
    EXPECT_TRUE(logs.contains("failed to persist session record"));
  }
  EXPECT_EQ(store.persisted_events("a"), 2u);
  EXPECT_EQ(store.get_session_record("a")->events, chunks(4));
  fs::remove(dir / "log-a.jsonl");
  fs::rename(tmp.path() / "saved", dir / "log-a.jsonl");
  EXPECT_EQ(append(store, counted_session("a"), 4, chunks(1, 4)), Result::written);
  EXPECT_EQ(store.persisted_events("a"), 5u);
  core::log::LogCapture logs;
  EXPECT_EQ(loaded(dir, "a"), chunks(5));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(RecordAppend, ALogCutFromOutsideIsWrittenAgainWhole) {
  SessionRecordStore store(dir);
  ASSERT_EQ(append(store, counted_session("a"), 0, chunks(3)), Result::written);
  spit(dir / "log-a.jsonl", "");
  EXPECT_EQ(append(store, counted_session("a"), 3, chunks(1, 3)), Result::written);
  EXPECT_EQ(loaded(dir, "a"), chunks(4));
}

TEST_F(RecordAppend, ATornTailLeftByACrashIsCutBeforeTheNextAppend) {
  {
    SessionRecordStore store(dir);
    ASSERT_EQ(append(store, counted_session("a"), 0, chunks(3)), Result::written);
  }
  const std::string clean = slurp(dir / "log-a.jsonl");
  spit(dir / "log-a.jsonl", clean + R"({"event_index":3,"ts":1,"ev)");
  auto store = load_session_records(dir);
  ASSERT_EQ(store->get_session_record("a")->events.size(), 3u);
  EXPECT_EQ(append(*store, counted_session("a"), 3, chunks(2, 3)), Result::written);
  EXPECT_EQ(slurp(dir / "log-a.jsonl").substr(0, clean.size()), clean);
  core::log::LogCapture logs;
  EXPECT_EQ(loaded(dir, "a"), chunks(5));
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace qv::records
