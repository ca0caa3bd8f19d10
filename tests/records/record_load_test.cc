#include "records/record_load.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "core/log_capture.h"
#include "test_util.h"

namespace qv::records {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::parse_or_die;
using test::slurp;
using test::spit;
using test::TempDir;

std::string line(uint64_t index, const std::string& event = "") {
  return "{\"event_index\":" + std::to_string(index) + ",\"ts\":1,\"event\":" +
         (event.empty() ? "{\"n\":" + std::to_string(index) + "}" : event) + "}";
}

std::string meta(const std::string& id, int64_t last_event_index, const std::string& session_extra = "") {
  return R"({"meta_schema_version":1,"session":{"id":")" + id + "\"" + session_extra +
         R"(},"log":{"log_schema_version":1,"last_event_index":)" + std::to_string(last_event_index) +
         R"(,"log_file":"log-)" + id + R"(.jsonl"}})";
}

TEST(RecordLoad, MissingFolderGivesAnEmptyStoreSilently) {
  TempDir tmp;
  core::log::LogCapture logs;
  auto store = load_session_records(tmp.path() / "absent");
  EXPECT_TRUE(store->list_session_descriptions().empty());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "absent"));
}

TEST(RecordLoad, LogsAndTemporariesAloneAreLeftUntouched) {
  TempDir tmp;
  spit(tmp.path() / "log-a.jsonl", line(0) + "\n");
  spit(tmp.path() / "meta-a.json.tmp", "{");
  core::log::LogCapture logs;
  auto store = load_session_records(tmp.path());
  EXPECT_TRUE(store->list_session_descriptions().empty());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(slurp(tmp.path() / "log-a.jsonl"), line(0) + "\n");
  EXPECT_EQ(slurp(tmp.path() / "meta-a.json.tmp"), "{");
}

TEST(RecordLoad, CorruptMetadataIsSkipped) {
  TempDir tmp;
  spit(tmp.path() / "meta-a.json", "not json");
  core::log::LogCapture logs;
  auto store = load_session_records(tmp.path());
  EXPECT_FALSE(store->get_session_record("a"));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN quillvane::session_records: corrupt session metadata; skipping error="),
            std::string::npos);
  EXPECT_NE(lines[0].find("session_id=a"), std::string::npos);
  EXPECT_NE(lines[1].find("skipping unreadable session metadata session_id=a"), std::string::npos);
}

// The recovery cases: log text, checkpoint, kept event count and the log lines expected.
TEST(RecordLoad, RecoveryCases) {
  const std::string l0 = line(0), l1 = line(1), l2 = line(2), l3 = line(3), l4 = line(4);
  struct Case {
    const char* name;
    std::string log;  // empty: no log file
    int64_t last_event_index;
    size_t kept;
    std::vector<std::string> expected_logs;
  } cases[] = {
      {"clean", l0 + "\n" + l1 + "\n", 1, 2, {}},
      {"torn tail", l0 + "\n" + l1 + "\n" + l2 + "\n" + l3.substr(0, 20), 3, 3,
       {"WARN quillvane::session_records: dropping truncated trailing log line error=",
        "WARN quillvane::session_records: metadata ahead of durable log tail; trusting log session_id=a meta_count=4 "
        "recovered=3"}},
      {"corrupt middle", l0 + "\ngarbage\n" + l2 + "\n", 0, 1,
       {"ERROR quillvane::session_records: corrupt mid-file log line; truncating history at last good event error="}},
      {"two line feeds at the end", l0 + "\n\n", 0, 1, {}},
      {"blank line mid-file", l0 + "\n  \n" + l1 + "\n", 0, 1,
       {"ERROR quillvane::session_records: unexpected blank log line mid-file; truncating history at last good event "
        "session_id=a line_no=1"}},
      {"gap", l0 + "\n" + l1 + "\n" + l3 + "\n", 1, 2,
       {"ERROR quillvane::session_records: log event_index gap; truncating history at last good event session_id=a "
        "expected=2 got=3"}},
      {"repeated after failed metadata", l0 + "\n" + l1 + "\n" + l2 + "\n" + l1 + "\n" + l2 + "\n" + l3 + "\n", 2, 3,
       {"ERROR quillvane::session_records: log event_index gap; truncating history at last good event session_id=a "
        "expected=3 got=1"}},
      {"log ahead", l0 + "\n" + l1 + "\n" + l2 + "\n" + l3 + "\n" + l4 + "\n", 2, 5,
       {"WARN quillvane::session_records: log ahead of metadata (crash after log fsync, before meta write); "
        "replaying full log session_id=a meta_count=3 recovered=5"}},
      {"no events, empty log", "", -1, 0, {}},
      {"CR LF", l0 + "\r\n" + l1 + "\r\n", 1, 2, {}},
      {"invalid UTF-8 last line", l0 + "\n\xff\xfe", 0, 1,
       {"WARN quillvane::session_records: dropping truncated trailing log line error="}},
      {"invalid UTF-8 mid-file", l0 + "\n\xff\n" + l1 + "\n", 0, 1,
       {"ERROR quillvane::session_records: corrupt mid-file log line; truncating history at last good event error="}},
      {"checkpoint overflow", l0 + "\n", INT64_MAX, 1,
       {"WARN quillvane::session_records: log ahead of metadata (crash after log fsync, before meta write); "
        "replaying full log session_id=a meta_count=0 recovered=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    spit(tmp.path() / "meta-a.json", meta("a", c.last_event_index));
    if (!c.log.empty()) spit(tmp.path() / "log-a.jsonl", c.log);
    const std::string before = c.log.empty() ? "" : slurp(tmp.path() / "log-a.jsonl");
    core::log::LogCapture logs;
    auto store = load_session_records(tmp.path());
    auto record = store->get_session_record("a");
    ASSERT_TRUE(record);
    ASSERT_EQ(record->events.size(), c.kept);
    for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(record->events[i]["n"], i);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), c.expected_logs.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(c.expected_logs[i]), std::string::npos) << lines[i];
    // The load repairs in memory only.
    if (!c.log.empty()) {
      EXPECT_EQ(slurp(tmp.path() / "log-a.jsonl"), before);
    }
  }
}

TEST(RecordLoad, LineNumbersCountFromZero) {
  TempDir tmp;
  spit(tmp.path() / "meta-a.json", meta("a", 0));
  spit(tmp.path() / "log-a.jsonl", line(0) + "\nbad\n" + line(1) + "\n");
  core::log::LogCapture logs;
  load_session_records(tmp.path());
  EXPECT_TRUE(logs.contains("line_no=1"));
}

TEST(RecordLoad, StatusIsMarkedNotLive) {
  struct Case {
    std::string extra;
    std::string status;
    bool active;
  } cases[] = {
      {R"(,"status":"active")", "suspended", true},
      {R"(,"status":"")", "suspended", true},
      {"", "suspended", true},
      {R"(,"status":5)", "suspended", true},
      {R"(,"status":"active","ended_reason":"")", "ended", false},
      {R"(,"ended_reason":"agent exited")", "ended", false},
      {R"(,"status":"failed")", "failed", false},
      {R"(,"status":"resurrecting")", "resurrecting", true},
      {R"(,"status":"ended")", "ended", false},
      {R"(,"status":"weird")", "weird", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    spit(tmp.path() / "meta-a.json", meta("a", -1, R"(,"attached":true)" + c.extra + R"(,"waiting":true)"));
    auto record = load_session_records(tmp.path())->get_session_record("a");
    ASSERT_TRUE(record) << c.extra;
    EXPECT_EQ(record->session["status"], c.status) << c.extra;
    EXPECT_EQ(record->session["active"], c.active) << c.extra;
    EXPECT_EQ(record->session["attached"], false);
    EXPECT_EQ(record->session["waiting"], false);
    // Existing keys keep their place.
    EXPECT_EQ(record->session.begin().key(), "id");
    EXPECT_EQ(std::next(record->session.begin()).key(), "attached");
  }
}

TEST(RecordLoad, KeysAndNonObjectSessions) {
  TempDir tmp;
  spit(tmp.path() / "meta-file1.json",
       R"({"meta_schema_version":1,"session":{"status":"x"},"log":{"log_schema_version":1,"last_event_index":-1,"log_file":"log-file1.jsonl"}})");
  spit(tmp.path() / "meta-file2.json",
       R"({"meta_schema_version":1,"session":null,"acp_session_id":"acp","log":{"log_schema_version":1,"last_event_index":-1,"log_file":"log-file2.jsonl"}})");
  auto store = load_session_records(tmp.path());
  EXPECT_TRUE(store->get_session_record("file1"));
  auto second = store->get_session_record("file2");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->session.is_null());
  EXPECT_EQ(second->acp_session_id, "acp");
}

TEST(RecordLoad, NeverFollowsAForeignLogFile) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "sessions");
  spit(tmp.path() / "secret.jsonl", line(0) + "\n");
  spit(tmp.path() / "sessions" / "meta-a.json",
       R"({"meta_schema_version":1,"session":{"id":"a"},"log":{"log_schema_version":1,"last_event_index":0,"log_file":"../secret.jsonl"}})");
  core::log::LogCapture logs;
  auto store = load_session_records(tmp.path() / "sessions");
  EXPECT_TRUE(store->get_session_record("a")->events.empty());
  EXPECT_TRUE(logs.contains("unexpected log file"));
  EXPECT_TRUE(logs.contains("metadata ahead of durable log tail; trusting log"));
}

TEST(RecordLoad, RecordUnderAnotherIdWritesItsOwnLogWhole) {
  TempDir tmp;
  spit(tmp.path() / "meta-a.json",
       R"({"meta_schema_version":1,"session":{"id":"b"},"log":{"log_schema_version":1,"last_event_index":1,"log_file":"log-a.jsonl"}})");
  spit(tmp.path() / "log-a.jsonl", line(0) + "\n" + line(1) + "\n");
  auto store = load_session_records(tmp.path());
  auto record = store->get_session_record("b");
  ASSERT_TRUE(record);
  ASSERT_EQ(record->events.size(), 2u);
  auto events = record->events;
  events.push_back(parse_or_die(R"({"n":2})"));
  store->persist_session_record_blocking(record->session, events, std::nullopt);
  fs::remove(tmp.path() / "meta-a.json");
  EXPECT_EQ(load_session_records(tmp.path())->get_session_record("b")->events, events);
}

// Sessions read in parallel on the blocking pool give the same store as one
// after another: the same records, kept lines and, where two metadata files
// claim one id, the same winner (folder order).
TEST(RecordLoad, ParallelLoadGivesTheSameStore) {
  TempDir tmp;
  for (int s = 0; s < 40; ++s) {
    const std::string id = std::string("s").append(std::to_string(s));
    const int n = s % 7;
    std::string log;
    for (int i = 0; i < n; ++i) log += line(static_cast<uint64_t>(i)) + "\n";
    if (s % 5 == 0) log += "{\"event_index\":";  // a torn tail
    spit(tmp.path() / ("log-" + id + ".jsonl"), log);
    spit(tmp.path() / ("meta-" + id + ".json"),
         meta(id, s % 3 == 0 ? n + 2 : n - 1, ",\"updated_at\":" + std::to_string(s % 4)));
  }
  // Two files for one id.
  spit(tmp.path() / "meta-other.json",
       R"({"meta_schema_version":1,"session":{"id":"s1","updated_at":9},"log":{"log_schema_version":1,"last_event_index":-1,"log_file":"log-other.jsonl"}})");
  auto one_by_one = load_session_records(tmp.path());
  async::Runtime rt;
  auto parallel = load_session_records(tmp.path(), &rt.context());
  auto a = test::listed_descriptions(*one_by_one);
  auto b = test::listed_descriptions(*parallel);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i], b[i]) << i;
    const std::string id = a[i]["id"].get<std::string>();
    auto ra = one_by_one->get_session_record(id);
    auto rb = parallel->get_session_record(id);
    ASSERT_TRUE(ra && rb) << id;
    EXPECT_EQ(ra->events, rb->events) << id;
    EXPECT_EQ(ra->acp_session_id, rb->acp_session_id) << id;
    EXPECT_EQ(one_by_one->persisted_events(id), parallel->persisted_events(id)) << id;
  }
}

}  // namespace
}  // namespace qv::records
