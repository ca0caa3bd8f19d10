// Whatever follows the last good line of a log is cut before the next append,
// however long it is: the new lines alone must not be trusted to cover it. A
// reload then gives exactly the events written, without a warning, and the
// file holds those lines and nothing after them.
#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "core/time.h"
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

Json session() { return Json::object({{"id", "a"}, {"updated_at", 1}, {"status", "active"}}); }

// Events whose lines have one length for a given `kind` length.
std::vector<Json> numbered_events(size_t from, size_t to, const std::string& kind = "chunk") {
  std::vector<Json> out;
  for (size_t i = from; i < to; ++i) out.push_back(Json::object({{"t", kind}, {"n", i}}));
  return out;
}

std::vector<Json> operator+(std::vector<Json> a, const std::vector<Json>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The log reloads to exactly `expected`, silently, with no bytes after its lines.
void expect_log_holds(const fs::path& dir, const std::vector<Json>& expected) {
  const std::string text = slurp(dir / "log-a.jsonl");
  core::log::LogCapture logs;
  RecoveredLog log = recover_log(text, "a");
  EXPECT_EQ(log.events, expected);
  EXPECT_FALSE(log.dropped) << log.line_ends.size() << " good lines, then " << text.size() - log.line_ends.back()
                            << " bytes left over";
  auto store = load_session_records(dir);
  auto record = store->get_session_record("a");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->events, expected);
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

std::string old_line(uint64_t index) {
  std::string out;
  append_log_line(out, index, 1, numbered_events(index, index + 1).front());
  return out;
}

TEST(LogRepair, TailsLongerThanTheNextAppendAreCutFirst) {
  // The line the next append writes, for tails that end exactly where it does.
  std::string next_line;
  append_log_line(next_line, 3, static_cast<int64_t>(core::now_unix_millis()), numbered_events(3, 4).front());
  std::string old_lines;  // lines of another history that would continue the numbering
  for (uint64_t i = 4; old_lines.size() < 2048; ++i) old_lines += old_line(i);

  struct Case {
    const char* name;
    std::string tail;
  } cases[] = {
      {"2 KB torn line", R"({"event_index":3,"ts":1,"event":{"text":")" + std::string(2048, 'x')},
      {"broken line, then old lines", std::string(next_line.size() - 1, '#') + "\n" + old_lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    SessionRecordStore(tmp.path()).persist_session_record_blocking(session(), numbered_events(0, 3), std::nullopt);
    const std::string clean = slurp(tmp.path() / "log-a.jsonl");
    spit(tmp.path() / "log-a.jsonl", clean + c.tail);

    auto store = load_session_records(tmp.path());
    ASSERT_EQ(store->get_session_record("a")->events, numbered_events(0, 3));
    store->persist_session_record_blocking(session(), numbered_events(0, 4), std::nullopt);
    EXPECT_EQ(slurp(tmp.path() / "log-a.jsonl").substr(0, clean.size()), clean);
    expect_log_holds(tmp.path(), numbered_events(0, 4));
  }
}

TEST(LogRepair, ShrunkHistoryAppendedToLosesItsOldLines) {
  // The new lines are as long as the old ones they replace, and fewer.
  TempDir tmp;
  SessionRecordStore store(tmp.path());
  store.persist_session_record_blocking(session(), numbered_events(0, 10), std::nullopt);
  store.persist_session_record_blocking(session(), numbered_events(0, 4), std::nullopt);
  const auto grown = numbered_events(0, 4) + numbered_events(4, 6, "CHUNK");
  store.persist_session_record_blocking(session(), grown, std::nullopt);
  expect_log_holds(tmp.path(), grown);

  // The same after a restart in between.
  auto reloaded = load_session_records(tmp.path());
  reloaded->persist_session_record_blocking(session(), numbered_events(0, 2), std::nullopt);
  const auto regrown = numbered_events(0, 2) + numbered_events(2, 3, "CHUNK");
  reloaded->persist_session_record_blocking(session(), regrown, std::nullopt);
  expect_log_holds(tmp.path(), regrown);
}

}  // namespace
}  // namespace qv::records
