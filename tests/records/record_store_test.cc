#include "records/record_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "core/log_capture.h"
#include "records/record_load.h"
#include "test_util.h"

namespace qv::records {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::golden;
using test::listed_descriptions;
using test::parse_or_die;
using test::slurp;
using test::spit;
using test::TempDir;

Json dated_session(const std::string& id, int64_t updated_at = 1) {
  Json s = Json::object();
  s["id"] = id;
  s["updated_at"] = updated_at;
  s["status"] = "active";
  return s;
}

std::vector<Json> numbered(size_t n, size_t from = 0) {
  std::vector<Json> events;
  for (size_t i = from; i < from + n; ++i) {
    Json e = Json::object();
    e["t"] = "chunk";
    e["n"] = i;
    events.push_back(e);
  }
  return events;
}

std::vector<Json> loaded_events(const fs::path& dir, const std::string& id) {
  auto store = load_session_records(dir);
  auto record = store->get_session_record(id);
  return record ? record->events : std::vector<Json>{};
}

std::string normalize_ts(const std::string& log) {
  return std::regex_replace(log, std::regex(R"("ts":\d+)"), R"("ts":1700000000000)");
}

TEST(RecordStore, PersistWritesGoldenFiles) {
  TempDir tmp;
  fs::path dir = tmp.path() / "nested" / "sessions";
  SessionRecordStore store(dir);
  Json events = parse_or_die(golden("events-input.json"));
  store.persist_session_record_blocking(parse_or_die(golden("session-input.json")), events.get<std::vector<Json>>(),
                               "acp-123");
  EXPECT_EQ(slurp(dir / "meta-s1.json"), golden("meta-s1.json"));
  EXPECT_EQ(normalize_ts(slurp(dir / "log-s1.jsonl")), golden("log-s1.jsonl"));
  EXPECT_TRUE(std::none_of(fs::directory_iterator(dir), fs::directory_iterator(),
                          [](const auto& e) { return e.path().extension() == ".tmp"; }));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "log-s1.jsonl").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto record = store.get_session_record("s1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->events.size(), 3u);
  EXPECT_EQ(record->acp_session_id, "acp-123");
  EXPECT_EQ(record->session["waiting"], false);
  EXPECT_EQ(record->session["attached"], false);
  EXPECT_FALSE(record->session.contains("waiting_started_at"));
}

TEST(RecordStore, IgnoresNonObjectsAndMissingIds) {
  TempDir tmp;
  SessionRecordStore store(tmp.path() / "s");
  store.persist_session_record_blocking(Json::array(), numbered(2), std::nullopt);
  Json no_id = Json::object();
  no_id["id"] = 5;
  store.persist_session_record_blocking(no_id, numbered(2), std::nullopt);
  EXPECT_TRUE(store.list_session_descriptions().empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "s"));
}

TEST(RecordStore, InvalidIdIsLoggedAndKeptInMemory) {
  TempDir tmp;
  SessionRecordStore store(tmp.path() / "s");
  core::log::LogCapture logs;
  store.persist_session_record_blocking(dated_session("a/b"), numbered(4), std::nullopt);
  EXPECT_TRUE(logs.contains("failed to persist session record"));
  EXPECT_TRUE(logs.contains("invalid session id for filesystem storage: a/b"));
  EXPECT_FALSE(fs::exists(tmp.path() / "s"));
  ASSERT_TRUE(store.get_session_record("a/b"));
  EXPECT_EQ(store.get_session_record("a/b")->events.size(), 4u);
}

TEST(RecordStore, FolderThatCannotBeCreatedIsLogged) {
  TempDir tmp;
  spit(tmp.path() / "file", "x");
  SessionRecordStore store(tmp.path() / "file" / "sessions");
  core::log::LogCapture logs;
  store.persist_session_record_blocking(dated_session("a"), numbered(1), std::nullopt);
  EXPECT_TRUE(logs.contains("failed to persist session record"));
  EXPECT_EQ(store.get_session_record("a")->events.size(), 1u);
  EXPECT_EQ(store.persisted_events("a"), 0u);
}

// A full disk under a running turn fails every periodic write: the first
// failure is logged, then at most one a minute, carrying how many were not.
TEST(RecordStore, RepeatedWriteFailuresAreLoggedOnceAMinuteWithACount) {
  TempDir tmp;
  spit(tmp.path() / "file", "x");
  SessionRecordStore store(tmp.path() / "file" / "sessions");
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  store.set_test_hooks({.clock = [&now] { return now; }});
  core::log::LogCapture logs;
  auto warnings = [&] {
    const std::vector<std::string> lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("WARN quillvane::session_records: failed to persist session record") != std::string::npos;
    });
  };
  const auto interval = SessionRecordStore::kFailureLogInterval;
  struct Step {
    std::chrono::milliseconds at;  // since the first failure
    long warnings;                 // logged so far
  };
  const auto first = now;
  for (const Step step : {Step{std::chrono::milliseconds(0), 1}, Step{std::chrono::milliseconds(1000), 1},
                          Step{std::chrono::milliseconds(2000), 1}, Step{interval - std::chrono::milliseconds(1), 1},
                          Step{interval, 2}, Step{interval + std::chrono::milliseconds(1000), 2},
                          Step{2 * interval, 3}}) {
    now = first + step.at;
    store.persist_session_record_blocking(dated_session("a"), numbered(1), std::nullopt);
    EXPECT_EQ(warnings(), step.warnings) << step.at.count() << " ms\n" << ::testing::PrintToString(logs.lines());
  }
  // The second says how many were left out since the first; the third, since the second.
  std::vector<std::string> logged;
  for (const std::string& line : logs.lines()) {
    if (line.find("failed to persist session record") != std::string::npos) logged.push_back(line);
  }
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].find("unlogged_failures"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("session_id=a"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("unlogged_failures=3"), std::string::npos) << logged[1];
  EXPECT_NE(logged[2].find("unlogged_failures=1"), std::string::npos) << logged[2];
  // Every write was still tried: memory holds the latest.
  EXPECT_EQ(store.get_session_record("a")->events.size(), 1u);
}

TEST(RecordStore, RepeatPersistAppendsNothing) {
  TempDir tmp;
  SessionRecordStore store(tmp.path());
  store.persist_session_record_blocking(dated_session("a"), numbered(3), std::nullopt);
  const std::string log = slurp(tmp.path() / "log-a.jsonl");
  Json later = dated_session("a", 99);
  store.persist_session_record_blocking(later, numbered(3), std::nullopt);
  EXPECT_EQ(slurp(tmp.path() / "log-a.jsonl"), log);
  EXPECT_NE(slurp(tmp.path() / "meta-a.json").find("\"updated_at\": 99"), std::string::npos);
}

TEST(RecordStore, NoEventsWritesNoLog) {
  TempDir tmp;
  SessionRecordStore store(tmp.path());
  store.persist_session_record_blocking(dated_session("a"), {}, std::nullopt);
  EXPECT_FALSE(fs::exists(tmp.path() / "log-a.jsonl"));
  auto meta = slurp(tmp.path() / "meta-a.json");
  EXPECT_NE(meta.find("\"last_event_index\": -1"), std::string::npos);
  EXPECT_EQ(meta.find("acp_session_id"), std::string::npos);
}

TEST(RecordStore, ShrinkingHistoryLeavesTheLogUntilTheNextAppendCutsIt) {
  TempDir tmp;
  SessionRecordStore store(tmp.path());
  store.persist_session_record_blocking(dated_session("a"), numbered(5), std::nullopt);
  const std::string five = slurp(tmp.path() / "log-a.jsonl");
  store.persist_session_record_blocking(dated_session("a"), numbered(2), std::nullopt);
  EXPECT_EQ(store.persisted_events("a"), 2u);
  EXPECT_NE(slurp(tmp.path() / "meta-a.json").find("\"last_event_index\": 1"), std::string::npos);
  // Fewer events append nothing and leave the log as it was.
  EXPECT_EQ(slurp(tmp.path() / "log-a.jsonl"), five);
  {
    core::log::LogCapture logs;
    EXPECT_EQ(loaded_events(tmp.path(), "a"), numbered(5));
    EXPECT_TRUE(logs.contains("log ahead of metadata"));
  }
  store.persist_session_record_blocking(dated_session("a"), numbered(2), std::nullopt);
  EXPECT_EQ(slurp(tmp.path() / "log-a.jsonl"), five);
  auto grown = numbered(2);
  for (auto& e : numbered(3, 100)) grown.push_back(e);
  store.persist_session_record_blocking(dated_session("a"), grown, std::nullopt);
  core::log::LogCapture logs;
  EXPECT_EQ(loaded_events(tmp.path(), "a"), grown);
  EXPECT_FALSE(logs.contains("gap"));
}

TEST(RecordStore, MetadataFailureStillAdvancesTheCount) {
  TempDir tmp;
  SessionRecordStore store(tmp.path());
  store.persist_session_record_blocking(dated_session("a"), numbered(2), std::nullopt);
  // A directory in the way of the metadata file makes the rename fail.
  fs::remove(tmp.path() / "meta-a.json");
  fs::create_directory(tmp.path() / "meta-a.json");
  {
    core::log::LogCapture logs;
    store.persist_session_record_blocking(dated_session("a"), numbered(4), std::nullopt);
    EXPECT_TRUE(logs.contains("failed to persist session record"));
  }
  EXPECT_EQ(store.persisted_events("a"), 4u);
  fs::remove(tmp.path() / "meta-a.json");
  store.persist_session_record_blocking(dated_session("a"), numbered(6), std::nullopt);
  core::log::LogCapture logs;
  EXPECT_EQ(loaded_events(tmp.path(), "a"), numbered(6));
  EXPECT_FALSE(logs.contains("gap"));
  EXPECT_FALSE(logs.contains("ahead"));
}

TEST(RecordStore, LogFailureKeepsTheCountAndLeavesNoPartialLines) {
  TempDir tmp;
  SessionRecordStore store(tmp.path());
  store.persist_session_record_blocking(dated_session("a"), numbered(2), std::nullopt);
  const std::string log = slurp(tmp.path() / "log-a.jsonl");
  fs::rename(tmp.path() / "log-a.jsonl", tmp.path() / "saved");
  fs::create_directory(tmp.path() / "log-a.jsonl");
  {
    core::log::LogCapture logs;
    store.persist_session_record_blocking(dated_session("a"), numbered(4), std::nullopt);
    EXPECT_TRUE(logs.contains("failed to persist session record"));
  }
  EXPECT_EQ(store.persisted_events("a"), 2u);
  EXPECT_EQ(store.get_session_record("a")->events.size(), 4u);
  fs::remove(tmp.path() / "log-a.jsonl");
  fs::rename(tmp.path() / "saved", tmp.path() / "log-a.jsonl");
  store.persist_session_record_blocking(dated_session("a"), numbered(5), std::nullopt);
  EXPECT_EQ(loaded_events(tmp.path(), "a"), numbered(5));
}

TEST(RecordStore, GarbageAfterTheLastGoodLineIsCutBeforeAppending) {
  TempDir tmp;
  {
    SessionRecordStore store(tmp.path());
    store.persist_session_record_blocking(dated_session("a"), numbered(3), std::nullopt);
  }
  const std::string clean = slurp(tmp.path() / "log-a.jsonl");
  // A torn line from a crash, then a corrupt line and a repeated index.
  for (const std::string& tail : {std::string(R"({"event_index":3,"ts":1,"ev)"),
                                 std::string("garbage\n{\"event_index\":3,\"ts\":1,\"event\":1}\n"),
                                 std::string(R"({"event_index":1,"ts":1,"event":1})") + "\n"}) {
    spit(tmp.path() / "log-a.jsonl", clean + tail);
    auto store = load_session_records(tmp.path());
    auto events = store->get_session_record("a")->events;
    ASSERT_EQ(events.size(), 3u);
    events.push_back(numbered(1, 3)[0]);
    store->persist_session_record_blocking(dated_session("a"), events, std::nullopt);
    EXPECT_EQ(slurp(tmp.path() / "log-a.jsonl").substr(0, clean.size()), clean);
    core::log::LogCapture logs;
    EXPECT_EQ(loaded_events(tmp.path(), "a"), events);
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
    // Back to three events for the next round.
    store->persist_session_record_blocking(dated_session("a"), numbered(3), std::nullopt);
  }
}

TEST(RecordStore, UnterminatedLastLineGetsItsLineFeed) {
  TempDir tmp;
  {
    SessionRecordStore store(tmp.path());
    store.persist_session_record_blocking(dated_session("a"), numbered(2), std::nullopt);
  }
  std::string log = slurp(tmp.path() / "log-a.jsonl");
  log.pop_back();
  spit(tmp.path() / "log-a.jsonl", log);
  auto store = load_session_records(tmp.path());
  store->persist_session_record_blocking(dated_session("a"), numbered(3), std::nullopt);
  EXPECT_EQ(loaded_events(tmp.path(), "a"), numbered(3));
}

TEST(RecordStore, StaleLogOfAnUnknownSessionIsReplaced) {
  TempDir tmp;
  spit(tmp.path() / "log-a.jsonl", "{\"event_index\":0,\"ts\":1,\"event\":\"old\"}\n");
  SessionRecordStore store(tmp.path());
  store.persist_session_record_blocking(dated_session("a"), numbered(2), std::nullopt);
  EXPECT_EQ(loaded_events(tmp.path(), "a"), numbered(2));
}

TEST(RecordStore, ConcurrentPersistsOfOneSessionStayInSequence) {
  TempDir tmp;
  SessionRecordStore store(tmp.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (size_t n = 1; n <= 40; ++n) {
        store.persist_session_record_blocking(dated_session("a"), numbered(n + t), std::nullopt);
      }
    });
  }
  for (auto& t : threads) t.join();
  store.persist_session_record_blocking(dated_session("a"), numbered(50), std::nullopt);
  core::log::LogCapture logs;
  EXPECT_EQ(loaded_events(tmp.path(), "a"), numbered(50));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(RecordStore, ListIsNewestFirstThenId) {
  TempDir tmp;
  SessionRecordStore store(tmp.path());
  EXPECT_TRUE(store.list_session_descriptions().empty());
  store.persist_session_record_blocking(dated_session("a", 5), {}, std::nullopt);
  store.persist_session_record_blocking(dated_session("b", 9), {}, std::nullopt);
  store.persist_session_record_blocking(dated_session("c", 7), {}, std::nullopt);
  store.persist_session_record_blocking(dated_session("d", 7), {}, std::nullopt);
  std::vector<std::string> order;
  for (const auto& d : listed_descriptions(store)) order.push_back(d["id"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "d", "a"}));

  // A listed description is the one stored last, the history apart, and
  // stays as it was listed when the session is stored again.
  auto before = store.list_session_descriptions();
  store.persist_session_record_blocking(dated_session("c", 8), numbered(3), std::nullopt);
  std::vector<std::string> listed, described;
  for (const auto& d : store.list_session_descriptions()) listed.push_back(d->dump());
  for (const char* id : {"a", "b", "c", "d"}) described.push_back(store.get_session_record(id)->session.dump());
  std::sort(listed.begin(), listed.end());
  std::sort(described.begin(), described.end());
  EXPECT_EQ(listed, described);
  std::vector<int64_t> kept;
  for (const auto& d : before) kept.push_back((*d)["updated_at"].get<int64_t>());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<int64_t>{5, 7, 7, 9}));
}

TEST(RecordStore, DeleteRemovesFilesEvenForUnknownIds) {
  TempDir tmp;
  SessionRecordStore store(tmp.path());
  store.persist_session_record_blocking(dated_session("a"), numbered(2), std::nullopt);
  EXPECT_TRUE(store.delete_session_record_blocking("a").value());
  EXPECT_FALSE(fs::exists(tmp.path() / "meta-a.json"));
  EXPECT_FALSE(fs::exists(tmp.path() / "log-a.jsonl"));
  EXPECT_FALSE(store.get_session_record("a"));
  spit(tmp.path() / "meta-z.json", "{}");
  spit(tmp.path() / "log-z.jsonl", "x");
  EXPECT_FALSE(store.delete_session_record_blocking("z").value());
  EXPECT_FALSE(fs::exists(tmp.path() / "meta-z.json"));
  EXPECT_FALSE(fs::exists(tmp.path() / "log-z.jsonl"));
  // A persist after a delete starts a fresh log.
  store.persist_session_record_blocking(dated_session("a"), numbered(1), std::nullopt);
  EXPECT_EQ(loaded_events(tmp.path(), "a"), numbered(1));
}

}  // namespace
}  // namespace qv::records
