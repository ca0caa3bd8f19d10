// How long the store holds a session's events: read back from the log when
// asked for, held while read or written, let go after a while unused, and
// the same events every time. The clock is the store's seam.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "core/log_capture.h"
#include "records/log_recovery.h"
#include "records/record_files.h"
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
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

Json session(const std::string& id) { return Json{{"id", id}, {"updated_at", 1}, {"status", "active"}}; }

// Events of several shapes, so that what is read back is compared whole.
std::vector<Json> events(size_t n, size_t from = 0) {
  std::vector<Json> out;
  for (size_t i = from; i < from + n; ++i) {
    if (i % 3 == 0) {
      std::string text = std::string("prompt \"").append(std::to_string(i)).append("\"\n");
      out.push_back(Json{{"t", "user_message"}, {"text", std::move(text)}});
    } else if (i % 3 == 1) {
      out.push_back(Json{{"t", "chunk"}, {"kind", "text"}, {"data", std::string(i, 'x') + "\u00e9"}, {"n", i}});
    } else {
      out.push_back(Json{{"t", "tool_call"}, {"args", Json{{"limit", -1.5}, {"list", Json::array({i, nullptr})}}}});
    }
  }
  return out;
}

// Log lines without the time they were written.
std::vector<std::string> untimed(std::vector<std::string> lines) {
  for (std::string& line : lines) line.erase(0, line.find(' '));
  return lines;
}

struct RecordHold : ::testing::Test {
  TempDir tmp;
  fs::path dir = tmp.path() / "sessions";
  async::Runtime rt;
  Clock::time_point now = Clock::now();

  // A store with the test's clock, loaded from the folder as at start-up.
  std::unique_ptr<SessionRecordStore> load() {
    auto store = load_session_records(dir);
    clocked(*store);
    return store;
  }
  void clocked(SessionRecordStore& store) {
    store.set_test_hooks({.clock = [this] { return now; }});
  }
  void write(const std::string& id, const std::vector<Json>& history) {
    SessionRecordStore(dir).persist_session_record_blocking(session(id), history, "acp-1");
  }
  std::vector<Json> read(SessionRecordStore& store, const std::string& id) {
    auto record = rt.block_on(store.read_session_record(id));
    return record ? record->events : std::vector<Json>{};
  }
};

TEST_F(RecordHold, AStoredSessionReadDroppedAndReadAgainGivesTheSameEvents) {
  const auto history = events(50);
  write("a", history);
  write("b", events(2));
  auto store = load();
  // Loaded: nothing held, the descriptions at hand.
  EXPECT_FALSE(store->holds_events("a"));
  EXPECT_EQ(store->get_session_description("a")->at("id"), "a");
  EXPECT_EQ(store->persisted_events("a"), 50u);

  auto first = store->get_session_record("a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->events, history);
  EXPECT_EQ(first->acp_session_id, "acp-1");
  EXPECT_TRUE(store->holds_events("a"));
  EXPECT_FALSE(store->holds_events("b"));

  // Read again just before the hold ends: held on from that read.
  now += seconds(29);
  EXPECT_EQ(store->drop_unused_events(seconds(30)), 0u);
  EXPECT_EQ(read(*store, "a"), history);
  now += seconds(29);
  EXPECT_EQ(store->drop_unused_events(seconds(30)), 0u);
  EXPECT_TRUE(store->holds_events("a"));
  now += seconds(1);
  EXPECT_EQ(store->drop_unused_events(seconds(30)), 1u);
  EXPECT_FALSE(store->holds_events("a"));

  core::log::LogCapture logs;
  EXPECT_EQ(read(*store, "a"), history);
  EXPECT_EQ(store->get_session_record("a")->events, history);
  EXPECT_EQ(store->get_session_record("a")->session, first->session);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(store->get_session_record("none"));
  EXPECT_FALSE(rt.block_on(store->read_session_record("none")));
}

TEST_F(RecordHold, EventsAFailedWriteLeftOffTheLogOutliveTheHold) {
  SessionRecordStore store(dir);
  clocked(store);
  store.persist_session_record_blocking(session("a"), events(2), std::nullopt);
  fs::rename(dir / "log-a.jsonl", tmp.path() / "saved");
  fs::create_directory(dir / "log-a.jsonl");
  {
    core::log::LogCapture logs;
    store.persist_session_record_blocking(session("a"), events(4), std::nullopt);
    EXPECT_TRUE(logs.contains("failed to persist session record"));
  }
  fs::remove(dir / "log-a.jsonl");
  fs::rename(tmp.path() / "saved", dir / "log-a.jsonl");
  now += seconds(60);
  EXPECT_EQ(store.drop_unused_events(seconds(30)), 1u);
  // Two from the log, two from memory.
  EXPECT_EQ(store.get_session_record("a")->events, events(4));
  now += seconds(60);
  store.drop_unused_events(seconds(30));
  EXPECT_EQ(rt.block_on(store.append_session_record(session("a"), 4, events(1, 4), std::nullopt)), Result::written);
  EXPECT_EQ(store.persisted_events("a"), 5u);
  core::log::LogCapture logs;
  EXPECT_EQ(load()->get_session_record("a")->events, events(5));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(RecordHold, APersistOfALiveSessionWhoseEarlierEventsWereNeverHeldAppendsToTheLog) {
  write("a", events(3));
  const std::string before = slurp(dir / "log-a.jsonl");
  auto store = load();
  // A resurrected session's writer holds the three events; the store does not.
  EXPECT_EQ(rt.block_on(store->append_session_record(session("a"), 3, events(2, 3), "acp-2")), Result::written);
  EXPECT_FALSE(store->holds_events("a"));
  EXPECT_EQ(store->persisted_events("a"), 5u);
  EXPECT_EQ(slurp(dir / "log-a.jsonl").substr(0, before.size()), before);
  EXPECT_EQ(rt.block_on(store->append_session_record(session("a"), 5, events(1, 5), "acp-2")), Result::written);
  EXPECT_EQ(store->get_session_record("a")->events, events(6));
  EXPECT_EQ(store->get_session_record("a")->acp_session_id, "acp-2");
  core::log::LogCapture logs;
  EXPECT_EQ(load()->get_session_record("a")->events, events(6));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(RecordHold, ALogCutFromOutsideWhileNotHeldIsWrittenWholeByItsLiveWriter) {
  write("a", events(3));
  auto store = load();
  spit(dir / "log-a.jsonl", "");
  const std::string meta = slurp(dir / "meta-a.json");
  // The store cannot write it again alone, and changes nothing.
  EXPECT_EQ(rt.block_on(store->append_session_record(session("a"), 3, events(1, 3), std::nullopt)),
            Result::out_of_step);
  EXPECT_EQ(slurp(dir / "meta-a.json"), meta);
  EXPECT_EQ(store->persisted_events("a"), 3u);
  // The live session's whole history then replaces it, as its writer does.
  rt.block_on(store->replace_session_record(session("a"), events(4), std::nullopt));
  core::log::LogCapture logs;
  EXPECT_EQ(load()->get_session_record("a")->events, events(4));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(RecordHold, ALogCutFromOutsideBeforeItIsReadKeepsWhatItStillHas) {
  write("a", events(4));
  auto store = load();
  const std::string log = slurp(dir / "log-a.jsonl");
  spit(dir / "log-a.jsonl", log.substr(0, log.find('\n', log.find('\n') + 1) + 1));
  core::log::LogCapture logs;
  EXPECT_EQ(store->get_session_record("a")->events, events(2));
  EXPECT_TRUE(logs.contains("session log no longer holds its stored events"));
  // Its next write goes on from there.
  store->persist_session_record_blocking(session("a"), events(3), std::nullopt);
  EXPECT_EQ(load()->get_session_record("a")->events, events(3));
}

TEST_F(RecordHold, RecoveryOfATornLogHoldsNoEventsAndTheNextAppendCutsTheTail) {
  write("a", events(3));
  const std::string clean = slurp(dir / "log-a.jsonl");
  // A crash during the fourth line's write, with the checkpoint already saying four.
  spit(dir / "log-a.jsonl", clean + R"({"event_index":3,"ts":1,"event":{"t":"ch)");
  auto meta = read_meta_file(slurp(dir / "meta-a.json"));
  ASSERT_TRUE(meta);
  meta->log.last_event_index = 3;
  spit(dir / "meta-a.json", format_meta_file(*meta));
  std::unique_ptr<SessionRecordStore> store;
  {
    core::log::LogCapture logs;
    store = load();
    EXPECT_TRUE(logs.contains("dropping truncated trailing log line"));
    EXPECT_TRUE(logs.contains("metadata ahead of durable log tail; trusting log session_id=a meta_count=4 recovered=3"));
  }
  EXPECT_FALSE(store->holds_events("a"));
  EXPECT_EQ(store->persisted_events("a"), 3u);
  EXPECT_EQ(store->get_session_record("a")->events, events(3));
  now += seconds(60);
  store->drop_unused_events(seconds(30));
  EXPECT_EQ(rt.block_on(store->append_session_record(session("a"), 3, events(2, 3), std::nullopt)), Result::written);
  EXPECT_EQ(slurp(dir / "log-a.jsonl").substr(0, clean.size()), clean);
  core::log::LogCapture logs;
  EXPECT_EQ(load()->get_session_record("a")->events, events(5));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(RecordHold, RecoveryCheckAndReadBackAgreeLineByLine) {
  // Lines the quick check must leave to the strict reader, each as the last
  // line of a log and in its middle: the store keeps the same events and
  // says the same as a full read.
  const std::string good = R"({"event_index":0,"ts":1,"event":{"t":"a"}})";
  struct Case {
    const char* name;
    std::string line;  // as line 1
    bool kept;
  } cases[] = {
      {"unknown members", R"({"x":[1,{"y":2}],"event_index":1,"event":null,"ts":-5,"z":"q"})", true},
      {"array form", R"([1,2,{"t":"b"}])", true},
      {"index given twice", R"({"event_index":1,"event_index":1,"ts":1,"event":1})", false},
      {"negative index", R"({"event_index":-1,"ts":1,"event":1})", false},
      {"fractional ts", R"({"event_index":1,"ts":1.5,"event":1})", false},
      {"ts past 64 bits", R"({"event_index":1,"ts":9223372036854775808,"event":1})", false},
      {"no event", R"({"event_index":1,"ts":1})", false},
      {"nested too deep", std::string(R"({"event_index":1,"ts":1,"event":)").append(130, '[').append(130, ']').append("}"),
       false},
      {"not a line", R"("text")", false},
      {"escaped text", R"({"event_index":1,"ts":1,"event":"\u00e9\ud83d\ude00\n"})", true},
      {"lone surrogate", R"({"event_index":1,"ts":1,"event":"\udc00"})", false},
      {"not UTF-8", "{\"event_index\":1,\"ts\":1,\"event\":\"\xff\"}", false},
      {"blank", "  ", false},
  };
  for (const Case& c : cases) {
    for (const bool last : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (last ? " as the last line" : " mid-file"));
      const std::string text = good + "\n" + c.line + "\n" + (last ? "" : R"({"event_index":2,"ts":1,"event":2})" "\n");
      std::vector<std::string> full_logs;
      RecoveredLog full;
      {
        core::log::LogCapture logs;
        full = recover_log(text, "a");
        full_logs = untimed(logs.lines());
      }
      // The checkpoint agrees with what is kept, so only the lines speak.
      TempDir folder;
      spit(folder.path() / "meta-a.json",
           std::string(R"({"meta_schema_version":1,"session":{"id":"a"},"log":{"log_schema_version":1,"last_event_index":)")
               .append(std::to_string(static_cast<int64_t>(full.events.size()) - 1))
               .append(R"(,"log_file":"log-a.jsonl"}})"));
      spit(folder.path() / "log-a.jsonl", text);
      std::unique_ptr<SessionRecordStore> store;
      {
        core::log::LogCapture logs;
        store = load_session_records(folder.path());
        EXPECT_EQ(untimed(logs.lines()), full_logs);
      }
      EXPECT_FALSE(store->holds_events("a"));
      EXPECT_EQ(store->persisted_events("a"), full.events.size());
      EXPECT_EQ(store->get_session_record("a")->events, full.events);
      EXPECT_EQ(full.events.size() >= 2, c.kept);
    }
  }
}

}  // namespace
}  // namespace qv::records
