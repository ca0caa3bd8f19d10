// A stored session's history read from its log a few turns at a time: every
// page, turn and turn detail equals what the whole coalesced history gives,
// whatever its turns, chunks and payloads, and still after a torn tail at
// load and a log appended to, cut or rewritten after it; a read parses only
// the turns it returns; what the store holds stays within its budget, the
// least recently read let go first; a deleted session leaves no lane.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "core/log_capture.h"
#include "json/writer.h"
#include "records/history.h"
#include "records/history_thinning.h"
#include "records/record_load.h"
#include "records/record_store.h"
#include "records/stored_history.h"
#include "test_util.h"

namespace qv::records::stored_reads {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::slurp;
using test::spit;
using test::TempDir;

Json session(const std::string& id) { return Json{{"id", id}, {"updated_at", 1}, {"status", "active"}}; }

Json prompt(size_t i) { return Json{{"t", "user_message"}, {"session_id", "s"}, {"text", "turn " + std::to_string(i)}}; }
Json done() { return Json{{"t", "turn_done"}, {"session_id", "s"}}; }
Json chunk(const std::string& kind, size_t bytes, char fill = 'c') {
  return Json{{"t", "chunk"}, {"session_id", "s"}, {"kind", kind}, {"data", std::string(bytes, fill)}};
}
Json tool(size_t output_bytes) {
  return Json{{"t", "tool_call_update"}, {"session_id", "s"}, {"args", "a"}, {"output", std::string(output_bytes, 'o')}};
}
Json diff() { return Json{{"t", "diff"}, {"session_id", "s"}, {"path", "a"}, {"old", "x"}, {"new", "y\n"}}; }

// Turns, session events before them, chunks that merge, cross the merge cap
// or switch kind, heavy payloads, diffs and values that are no event at all.
std::vector<Json> random_history(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<Json> events;
  for (size_t i = 0; i < n; ++i) {
    const int r = pick(rng);
    if (r < 5) {
      events.push_back(prompt(i));
    } else if (r < 8) {
      events.push_back(done());
    } else if (r < 10) {
      events.push_back(tool(5000));
    } else if (r < 11) {
      events.push_back(diff());
    } else if (r < 12) {
      events.push_back(Json("not an object"));
    } else if (r < 13) {
      // Members coalescing reads as "" when they are not text.
      events.push_back(Json{{"t", "chunk"}, {"kind", nullptr}, {"data", 5}, {"extra", Json::array({1})}});
    } else {
      events.push_back(chunk(r % 2 ? "text" : "thought", pick(rng) < 10 ? 9000 : 40));
    }
  }
  return events;
}

// Turns of `size` events each: a prompt, chunks that do not merge, the end.
std::vector<Json> turns_of(size_t turns, size_t size) {
  std::vector<Json> events;
  for (size_t t = 0; t < turns; ++t) {
    events.push_back(prompt(t));
    for (size_t i = 2; i < size; ++i) events.push_back(chunk(i % 2 ? "text" : "thought", 20));
    events.push_back(done());
  }
  return events;
}

// One turn of `chunks` chunks that do not merge.
std::vector<Json> long_turn(size_t chunks) {
  std::vector<Json> events{prompt(0)};
  for (size_t i = 0; i < chunks; ++i) events.push_back(chunk(i % 2 ? "text" : "thought", 20));
  events.push_back(done());
  return events;
}

// One turn far longer than a block, in events and in bytes: past the
// page's event cap, and with payloads past its byte cap.
std::vector<Json> one_long_turn() {
  std::vector<Json> events{chunk("text", 10), prompt(0)};
  for (size_t i = 0; i < 1800; ++i) events.push_back(chunk(i % 3 ? "text" : "thought", 60));
  for (size_t i = 0; i < 2; ++i) events.push_back(tool(270000));
  events.push_back(done());
  events.push_back(prompt(1));
  events.push_back(chunk("text", 5));
  return events;
}

struct Case {
  const char* name;
  std::vector<Json> events;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all{
      {"Empty", {}},
      {"OnePrompt", {prompt(0)}},
      {"SessionEventsBeforeTheFirstTurn",
       {Json{{"t", "session_suspended"}}, chunk("text", 3), chunk("text", 4), prompt(0), done()}},
      {"Random30", random_history(1, 30)},
      {"Random1500", random_history(2, 1500)},
      {"Random2500", random_history(3, 2500)},
      {"ShortTurns", turns_of(150, 10)},
      {"OneLongTurn", one_long_turn()},
  };
  return all;
}

// The history as a client is served it, from the whole of it.
std::vector<Json> prepared(const std::vector<Json>& events, bool thin) {
  std::vector<Json> coalesced = coalesce_history_chunks(events);
  if (!thin) return coalesced;
  std::vector<Json> out;
  uint64_t turn_start = 0;
  for (uint64_t i = 0; i < coalesced.size(); ++i) {
    if (event_kind(coalesced[i]) == "user_message") turn_start = i;
    out.push_back(thin_history_event(turn_start, i, coalesced[i]));
  }
  return out;
}

TurnDetails whole_details(const std::vector<Json>& coalesced, uint64_t turn_start) {
  if (turn_start >= coalesced.size()) return std::unexpected(TurnDetailError::OutOfRange);
  if (event_kind(coalesced[turn_start]) != "user_message") return std::unexpected(TurnDetailError::NotTurnStart);
  return collect_turn_details(coalesced, turn_start);
}

void expect_same(const std::optional<HistoryPage>& read, const HistoryPage& whole, const std::string& where) {
  ASSERT_TRUE(read) << where;
  EXPECT_EQ(read->history_start, whole.history_start) << where;
  EXPECT_EQ(read->history_total, whole.history_total) << where;
  EXPECT_EQ(read->has_more_history, whole.has_more_history) << where;
  EXPECT_TRUE(read->history == whole.history) << where << ": " << read->history.size() << " events read, "
                                              << whole.history.size() << " in the whole history's page";
}

void expect_same(const std::optional<TurnRead>& read, const TurnRead& whole, const std::string& where) {
  ASSERT_TRUE(read) << where;
  ASSERT_EQ(read->has_value(), whole.has_value()) << where;
  if (!whole) {
    EXPECT_EQ(read->error(), whole.error()) << where;
    return;
  }
  EXPECT_EQ((*read)->history_start, whole->history_start) << where;
  EXPECT_EQ((*read)->history_total, whole->history_total) << where;
  EXPECT_EQ((*read)->event_index, whole->event_index) << where;
  EXPECT_EQ((*read)->has_more_history, whole->has_more_history) << where;
  EXPECT_TRUE((*read)->history == whole->history) << where;
}

void expect_same(const std::optional<TurnDetails>& read, const TurnDetails& whole, const std::string& where) {
  ASSERT_TRUE(read) << where;
  ASSERT_EQ(read->has_value(), whole.has_value()) << where;
  if (!whole) {
    EXPECT_EQ(read->error(), whole.error()) << where;
    return;
  }
  ASSERT_EQ((*read)->size(), whole->size()) << where;
  for (size_t i = 0; i < whole->size(); ++i) {
    EXPECT_EQ((**read)[i].id, (*whole)[i].id) << where;
    EXPECT_TRUE((**read)[i].payload == (*whole)[i].payload) << where;
  }
}

struct StoredHistory : ::testing::Test {
  TempDir tmp;
  fs::path dir = tmp.path();
  async::Runtime rt;

  void write(const std::string& id, const std::vector<Json>& events) {
    SessionRecordStore(dir).persist_session_record_blocking(session(id), events, std::nullopt);
  }

  std::optional<HistoryPage> page(SessionRecordStore& store, const std::string& id, bool thin,
                                  std::optional<int64_t> before, uint64_t limit) {
    return rt.block_on(store.read_history_page(id, thin, before, limit));
  }

  // Pages from a table of ends and sizes and the whole walk back from the
  // newest, every turn and every turn's detail (every few for a long
  // history), each as the whole history gives it.
  void expect_reads_match(SessionRecordStore& store, const std::string& id, const std::vector<Json>& events,
                          const std::string& name) {
    const std::vector<Json> coalesced = coalesce_history_chunks(events);
    const int64_t total = static_cast<int64_t>(coalesced.size());
    for (const bool thin : {false, true}) {
      const std::vector<Json> whole = prepared(events, thin);
      for (const uint64_t limit : {1u, 4u, 100u}) {
        std::vector<std::optional<int64_t>> befores{std::nullopt, -1, 0, 1, 1199, 1200, 1201, total / 2, total - 1,
                                                    total, total + 5};
        for (const auto& before : befores) {
          const std::string where = name + (thin ? " thin" : "") + " limit " + std::to_string(limit) + " before " +
                                    (before ? std::to_string(*before) : "none");
          expect_same(page(store, id, thin, before, limit), build_history_page(whole, before, limit), where);
        }
        // A phone's walk back: every event once, in order.
        if (limit == 1) continue;
        std::vector<Json> walked;
        std::optional<int64_t> before;
        for (int pages = 0; pages <= total + 1; ++pages) {
          const std::string where = name + (thin ? " thin" : "") + " limit " + std::to_string(limit) + " walk " +
                                    (before ? std::to_string(*before) : "none");
          const HistoryPage expected = build_history_page(whole, before, limit);
          const auto read = page(store, id, thin, before, limit);
          expect_same(read, expected, where);
          if (!read) return;
          walked.insert(walked.begin(), read->history.begin(), read->history.end());
          if (!read->has_more_history) break;
          before = static_cast<int64_t>(read->history_start);
        }
        EXPECT_TRUE(walked == whole) << name << " limit " << limit;
      }
    }
    // The turn around an event and a turn's detail: at the ends, around
    // the first and last turns' starts and spread over the rest.
    const uint64_t n = coalesced.size();
    std::set<uint64_t> positions{0, 1, n - 1, n, n + 1};
    std::vector<uint64_t> starts;
    for (uint64_t p = 0; p < n; ++p) {
      if (event_kind(coalesced[p]) == "user_message") starts.push_back(p);
    }
    for (size_t k = 0; k < starts.size(); ++k) {
      if (k < 3 || k + 3 >= starts.size()) positions.insert({starts[k] - 1, starts[k], starts[k] + 1});
    }
    for (uint64_t p = 0; p < n; p += std::max<uint64_t>(1, n / 40)) positions.insert(p);
    for (const uint64_t p : positions) {
      if (p > n + 1) continue;  // the one before a start at 0
      const std::string where = name + " position " + std::to_string(p);
      expect_same(rt.block_on(store.read_history_turn(id, p)), slice_turn_history(coalesced, p), where);
      expect_same(rt.block_on(store.read_turn_details(id, p)), whole_details(coalesced, p), where);
    }
    // Every turn's detail.
    for (const uint64_t p : starts) {
      expect_same(rt.block_on(store.read_turn_details(id, p)), whole_details(coalesced, p),
                  name + " turn at " + std::to_string(p));
    }
  }
};

struct EveryRead : StoredHistory, ::testing::WithParamInterface<size_t> {};

TEST_P(EveryRead, EqualsWhatTheWholeHistoryGives) {
  const Case& c = cases()[GetParam()];
  // The store that wrote the log knows its turns from the writing...
  SessionRecordStore writer(dir);
  writer.persist_session_record_blocking(session("w"), c.events, std::nullopt);
  if (c.events.size() <= 2000) expect_reads_match(writer, "w", c.events, std::string(c.name) + " as written");
  // ...and a store loaded from the folder from the start's check of every line.
  auto loaded = load_session_records(dir);
  expect_reads_match(*loaded, "w", c.events, std::string(c.name) + " as loaded");
  EXPECT_FALSE(rt.block_on(loaded->read_history_page("none", false, std::nullopt, 4)));
  EXPECT_FALSE(rt.block_on(loaded->read_history_turn("none", 0)));
  EXPECT_FALSE(rt.block_on(loaded->read_turn_details("none", 0)));
}

INSTANTIATE_TEST_SUITE_P(Histories, EveryRead, ::testing::Range<size_t>(0, cases().size()),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

TEST_F(StoredHistory, LinesTheQuickCheckReadsGiveTheTurnsTheReaderGives) {
  // Events whose members the start's quick check takes apart without the
  // reader: a member given twice counts by its last value, a kind that is
  // not text is none, and an object after the event is no part of it.
  const char* events[] = {
      R"({"t":"chunk","t":"user_message","text":"a"})",
      R"({"t":"user_message","t":1})",
      R"({"t":"chunk","session_id":"s","kind":"k","data":"ab","data":"abcd"})",
      R"({"t":"chunk","session_id":"s","kind":"k","data":"\u00e9\n"})",
      R"({"t":"chunk","session_id":"s","kind":{"x":1},"data":"a"})",
      R"({"t":"chunk","session_id":"s","kind":"","data":"b"})",
      R"({"t":"turn_done","x":{"t":"user_message"},"y":["user_message"]})",
      R"("user_message")",
      R"({"t":["user_message"],"u":{"t":"user_message","v":{"t":"turn_done"}}})",
      R"({"t":"user_message","text":"b"})",
      R"({"t":"chunk","session_id":"s","kind":"k","data":"x"})",
      R"({"t":"turn_done"})",
  };
  // Line 3 has a member after its event, whose object is no event's.
  std::string log;
  std::vector<Json> expected;
  for (size_t i = 0; i < std::size(events); ++i) {
    log += R"({"event_index":)" + std::to_string(i) + R"(,"ts":1,"event":)" + events[i];
    log += i == 3 ? R"(,"after":{"t":"user_message"}})" "\n" : "}\n";
    expected.push_back(test::parse_or_die(events[i]));
  }
  spit(dir / "log-q.jsonl", log);
  spit(dir / "meta-q.json",
       std::string(R"({"meta_schema_version":1,"session":{"id":"q"},"log":{"log_schema_version":1,"last_event_index":)")
           .append(std::to_string(std::size(events) - 1))
           .append(R"(,"log_file":"log-q.jsonl"}})"));
  auto store = load_session_records(dir);
  ASSERT_EQ(store->get_session_record("q")->events, expected);
  auto fresh = load_session_records(dir);
  expect_reads_match(*fresh, "q", expected, "hand-written lines");
}

TEST_F(StoredHistory, ATornTailAtTheStartIsLeftOut) {
  const std::vector<Json> events = turns_of(12, 7);
  write("a", events);
  const std::string clean = slurp(dir / "log-a.jsonl");
  spit(dir / "log-a.jsonl", clean + R"({"event_index":84,"ts":1,"event":{"t":"user_mess)");
  std::unique_ptr<SessionRecordStore> store;
  {
    core::log::LogCapture logs;
    store = load_session_records(dir);
    EXPECT_TRUE(logs.contains("dropping truncated trailing log line"));
  }
  expect_reads_match(*store, "a", events, "torn tail");
  // The next write cuts the tail and goes on from the clean lines.
  std::vector<Json> more = events;
  for (const Json& e : turns_of(2, 5)) more.push_back(e);
  store->persist_session_record_blocking(session("a"), more, std::nullopt);
  expect_reads_match(*store, "a", more, "torn tail, written on");
}

TEST_F(StoredHistory, ALogAppendedAfterTheStartIsReadWithItsNewTurns) {
  // A stored session resumed and ended again, twice: its writer appends
  // after the loaded lines, then the whole history is persisted.
  std::vector<Json> events = long_turn(600);
  write("a", events);
  auto store = load_session_records(dir);
  ASSERT_TRUE(page(*store, "a", false, std::nullopt, 4));
  const std::vector<Json> grown = turns_of(9, 6);
  using Result = SessionRecordStore::AppendResult;
  EXPECT_EQ(rt.block_on(store->append_session_record(session("a"), events.size(), grown, "acp")), Result::written);
  events.insert(events.end(), grown.begin(), grown.end());
  expect_reads_match(*store, "a", events, "appended by its writer");
  // A chunk that joins the history's last coalesced event.
  events.push_back(chunk("text", 7));
  events.push_back(chunk("text", 8));
  store->persist_session_record_blocking(session("a"), events, "acp");
  expect_reads_match(*store, "a", events, "appended whole");
  expect_reads_match(*load_session_records(dir), "a", events, "appended, loaded again");
}

TEST_F(StoredHistory, ALogCutAfterTheStartIsReadAsFarAsItGoes) {
  const std::vector<Json> events = turns_of(40, 9);
  struct Cut {
    const char* name;
    size_t lines;   // whole lines kept
    size_t extra;   // bytes of the next line kept too
  } cuts[] = {{"at a turn's start", 180, 0}, {"inside a turn", 200, 0}, {"mid-line", 250, 17}, {"to nothing", 0, 0}};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    write("a", events);
    auto store = load_session_records(dir);
    // Read once, so that the index and blocks of the whole log are held.
    ASSERT_TRUE(page(*store, "a", false, std::nullopt, 4));
    ASSERT_TRUE(rt.block_on(store->read_history_turn("a", 100)));
    const std::string log = slurp(dir / "log-a.jsonl");
    size_t end = 0;
    for (size_t i = 0; i < cut.lines; ++i) end = log.find('\n', end) + 1;
    spit(dir / "log-a.jsonl", log.substr(0, end + cut.extra));
    const std::vector<Json> kept(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(cut.lines));
    {
      core::log::LogCapture logs;
      expect_same(page(*store, "a", false, std::nullopt, 4), build_history_page(kept, std::nullopt, 4), "newest");
      EXPECT_TRUE(logs.contains("session log no longer holds its stored events"));
    }
    expect_reads_match(*store, "a", kept, cut.name);
    ASSERT_TRUE(store->delete_session_record_blocking("a").value());
  }
}

TEST_F(StoredHistory, ALogRewrittenAfterTheStartIsNeverReadByItsOldTurns) {
  // The same bytes but for one word of the same length: where a turn
  // began there is now another event, and an index kept from before would
  // give a wrong page.
  const std::vector<Json> events = turns_of(30, 7);
  write("a", events);
  auto store = load_session_records(dir);
  ASSERT_TRUE(page(*store, "a", false, std::nullopt, 4));
  std::string log = slurp(dir / "log-a.jsonl");
  std::vector<Json> changed = events;
  for (size_t at_event : {182u, 196u}) {
    const size_t line = log.find(R"({"event_index":)" + std::to_string(at_event) + ",");
    const size_t at = log.find(R"("t":"user_message")", line);
    ASSERT_LT(at, log.find('\n', line));
    log.replace(at, 18, R"("t":"tool_call_id")");
    changed[at_event]["t"] = "tool_call_id";
  }
  spit(dir / "log-a.jsonl", log);
  expect_reads_match(*store, "a", changed, "rewritten");
}

TEST_F(StoredHistory, APageParsesOnlyTheTurnsItReturns) {
  write("a", turns_of(200, 10));
  write("b", long_turn(3000));
  auto store = load_session_records(dir);
  std::map<std::string, uint64_t> parsed;
  store->set_test_hooks({.events_parsed = [&](const std::string& id, uint64_t n) { parsed[id] += n; }});
  auto take = [&](const std::string& id) { return std::exchange(parsed[id], 0); };
  // The start parsed nothing it kept; the newest page four turns of ten.
  auto newest = page(*store, "a", false, std::nullopt, 4);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->history_start, 1960u);
  EXPECT_EQ(take("a"), 40u);
  // The page before it, the turn around an event, a turn's detail: each
  // its own turns alone.
  EXPECT_EQ(page(*store, "a", true, 1960, 4)->history_start, 1920u);
  EXPECT_EQ(take("a"), 40u);
  ASSERT_TRUE(rt.block_on(store->read_history_turn("a", 1005)));
  EXPECT_EQ(take("a"), 10u);
  ASSERT_TRUE(rt.block_on(store->read_turn_details("a", 500)));
  EXPECT_EQ(take("a"), 10u);
  // What was read is held: read again, nothing is parsed.
  ASSERT_TRUE(page(*store, "a", false, std::nullopt, 4));
  ASSERT_TRUE(rt.block_on(store->read_history_turn("a", 1005)));
  EXPECT_EQ(take("a"), 0u);
  // One turn of thousands of events: the newest page's 1200 and the rest
  // of the block it opens in, not the whole turn.
  auto tail = page(*store, "b", false, std::nullopt, 4);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->history_start, 1802u);
  const uint64_t in_page = take("b");
  EXPECT_GE(in_page, 1200u);
  EXPECT_LT(in_page, 1200u + LogIndex::kBlockEvents);
}

TEST_F(StoredHistory, WhatIsHeldStaysWithinItsBudgetTheLeastRecentlyReadGoingFirst) {
  // Sessions of one turn: a page is the whole session, and costs alike.
  for (const char* id : {"a", "b", "c", "d"}) write(id, turns_of(1, 10));
  write("e", turns_of(3, 10));
  auto store = load_session_records(dir);
  EXPECT_EQ(store->held_bytes(), 0u);
  auto read = [&](const char* id) { ASSERT_TRUE(page(*store, id, false, std::nullopt, 4)); };
  auto held = [&] {
    std::string ids;
    for (const char* id : {"a", "b", "c", "d", "e"}) {
      if (store->holds_events(id)) ids += id;
    }
    return ids;
  };
  read("a");
  const uint64_t one = store->held_bytes();
  ASSERT_GT(one, 0u);
  store->set_hold_budget(0);
  EXPECT_EQ(held(), "");
  EXPECT_EQ(store->held_bytes(), 0u);

  // Room for exactly two pages.
  store->set_hold_budget(2 * one);
  read("a");
  read("b");
  EXPECT_EQ(held(), "ab");
  EXPECT_EQ(store->held_bytes(), 2 * one);
  read("c");
  EXPECT_EQ(held(), "bc");
  read("b");
  read("d");
  EXPECT_EQ(held(), "bd");
  EXPECT_EQ(store->held_bytes(), 2 * one);
  // One byte less: the least recently read goes at once.
  store->set_hold_budget(2 * one - 1);
  EXPECT_EQ(held(), "d");
  read("a");
  EXPECT_EQ(held(), "a");
  EXPECT_EQ(store->held_bytes(), one);

  // A whole history read back counts alike: one larger than the budget is
  // not held at all, and comes back whole all the same.
  const uint64_t whole = fs::file_size(dir / "log-e.jsonl");
  store->set_hold_budget(whole - 1);
  EXPECT_EQ(store->get_session_record("e")->events, turns_of(3, 10));
  EXPECT_EQ(held(), "a");
  store->set_hold_budget(one + whole);
  EXPECT_EQ(store->get_session_record("e")->events, turns_of(3, 10));
  EXPECT_EQ(held(), "ae");
  EXPECT_EQ(store->held_bytes(), one + whole);
  store->set_hold_budget(whole);
  EXPECT_EQ(held(), "e");
  // Held or not, a read gives the same page.
  const auto from_held = page(*store, "a", false, std::nullopt, 4);
  store->set_hold_budget(0);
  expect_same(page(*store, "a", false, std::nullopt, 4), *from_held, "read again");
  EXPECT_EQ(held(), "");
}

TEST_F(StoredHistory, ADeletedSessionLeavesNoLane) {
  SessionRecordStore store(dir);
  for (int i = 0; i < 50; ++i) {
    const std::string id = "s" + std::to_string(i);
    store.persist_session_record_blocking(session(id), turns_of(1, 3), std::nullopt);
    ASSERT_TRUE(rt.block_on(store.read_history_page(id, false, std::nullopt, 4)));
    EXPECT_EQ(store.lane_count(), 1u);
    EXPECT_TRUE((i % 2 ? store.delete_session_record_blocking(id) : rt.block_on(store.delete_session_record(id))).value());
    EXPECT_EQ(store.lane_count(), 0u);
    EXPECT_FALSE(store.holds_events(id));
  }
  EXPECT_FALSE(rt.block_on(store.delete_session_record("never")).value());
  EXPECT_EQ(store.lane_count(), 0u);
  // Loaded ones alike; a session written again after its delete is whole.
  for (const char* id : {"x", "y"}) write(id, turns_of(2, 3));
  auto loaded = load_session_records(dir);
  EXPECT_EQ(loaded->lane_count(), 2u);
  EXPECT_TRUE(loaded->delete_session_record_blocking("x").value());
  EXPECT_EQ(loaded->lane_count(), 1u);
  loaded->persist_session_record_blocking(session("x"), turns_of(3, 3), std::nullopt);
  EXPECT_EQ(loaded->lane_count(), 2u);
  expect_reads_match(*loaded, "x", turns_of(3, 3), "written again");
  EXPECT_EQ(load_session_records(dir)->get_session_record("x")->events, turns_of(3, 3));
}

}  // namespace
}  // namespace qv::records::stored_reads
