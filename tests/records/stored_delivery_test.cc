// Stored sessions of a daemon started over their folder, served from their
// logs: the attach reply (a binary frame for a client that takes them, thinned
// for one that asked), every older page, the turn around an event and a
// turn's detail, each as the whole history gives it.
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/history_prep.h"
#include "records/history.h"
#include "records/history_thinning.h"
#include "session/history_delivery.h"
#include "session/manager_fixture.h"
#include "session/turn_detail.h"

namespace qv::session::stored_delivery {
namespace {

using json::Json;
using testing::ScopedEnv;

// Turns of streamed text, tool calls with heavy output, diffs and session
// events between turns; text that compresses, so frames pay.
std::vector<Json> history(size_t turns) {
  std::mt19937 rng(11);
  std::vector<Json> events{Json{{"t", "session_suspended"}, {"session_id", "s1"}}};
  for (size_t t = 0; t < turns; ++t) {
    events.push_back(Json{{"t", "user_message"}, {"session_id", "s1"}, {"text", "turn " + std::to_string(t)}});
    const size_t chunks = rng() % 40;
    for (size_t c = 0; c < chunks; ++c) {
      events.push_back(Json{{"t", "chunk"}, {"session_id", "s1"}, {"kind", rng() % 5 ? "text" : "thought"},
                            {"data", std::string(rng() % 3 ? 30 : 7000, 'a' + static_cast<char>(c % 26))}});
    }
    events.push_back(Json{{"t", "chunk"}, {"session_id", "s1"}, {"kind", "text"}, {"data", std::string(7000, 'z')}});
    if (t % 3 == 0) {
      events.push_back(Json{{"t", "tool_call_update"}, {"session_id", "s1"}, {"args", "x"},
                            {"output", std::string(6000, 'o')}});
    }
    if (t % 4 == 1) events.push_back(Json{{"t", "diff"}, {"session_id", "s1"}, {"path", "a"}, {"old", "x"}, {"new", "y"}});
    if (t + 1 < turns) events.push_back(Json{{"t", "turn_done"}, {"session_id", "s1"}});
  }
  return events;
}

struct StoredDelivery : testing::ManagerFixture {
  ScopedEnv min_bytes{"QUILLVANE_HISTORY_BINARY_GZIP_MIN_BYTES", "1"};

  // A daemon started anew over the sessions folder.
  void restart() { manager = new_session_manager(sink, 0, rt.executor()); }

  static void expect_page(const Json& reply, const records::HistoryPage& whole, const std::string& where) {
    EXPECT_EQ(reply["history"], Json(whole.history)) << where;
    EXPECT_EQ(reply["history_start"], whole.history_start) << where;
    EXPECT_EQ(reply["history_total"], whole.history_total) << where;
    EXPECT_EQ(reply["has_more_history"], whole.has_more_history) << where;
  }
};

TEST_F(StoredDelivery, PagesTurnsAndDetailsOfAStoredSessionAreThoseOfItsWholeHistory) {
  const std::vector<Json> events = history(40);
  store("s1", Json{{"agent_id", "a"}, {"status", "ended"}}, events);
  restart();
  const std::vector<Json> coalesced = records::coalesce_history_chunks(events);
  for (const char* size : {"1", "4", "100"}) {
    ScopedEnv page_size("QUILLVANE_HISTORY_TURN_PAGE_SIZE", size);
    for (const bool binary : {false, true}) {
      for (const bool thin : {false, true}) {
        const std::string where = std::string("page size ") + size + (binary ? " binary" : "") + (thin ? " thin" : "");
        const std::vector<Json> prepared = bridge::prepare_history_events(events, thin);
        const uint64_t limit = std::stoull(size);
        run(attach_session(*manager, {"c1"}, "s1", binary, thin ? std::optional<std::uint32_t>(1) : std::nullopt));
        auto state = one();
        EXPECT_EQ(state.binary, binary) << where;
        EXPECT_EQ(state.payload["t"], "session_state") << where;
        expect_page(state.payload, records::build_history_page(prepared, std::nullopt, limit), where);
        // Back through every page: each in JSON, every event once, in order.
        std::vector<Json> walked = state.payload["history"];
        std::uint64_t before = state.payload["history_start"];
        while (before > 0) {
          run(load_session_history(*manager, {"c1"}, "s1", before));
          auto page = one();
          EXPECT_FALSE(page.binary) << where;
          expect_page(page.payload, records::build_history_page(prepared, before, limit),
                      where + " before " + std::to_string(before));
          walked.insert(walked.begin(), page.payload["history"].begin(), page.payload["history"].end());
          const std::uint64_t start = page.payload["history_start"];
          ASSERT_LT(start, before) << where;
          before = start;
        }
        EXPECT_EQ(Json(walked), Json(prepared)) << where;
      }
    }
  }
  // The turn around events of the first, a middle and the last turn, and
  // every turn's detail.
  for (std::uint64_t p : {std::uint64_t{0}, std::uint64_t{1}, coalesced.size() / 2, coalesced.size() - 1,
                          std::uint64_t{coalesced.size()}}) {
    run(load_session_turn(*manager, {"c1"}, "s1", p));
    auto reply = one().payload;
    auto slice = records::slice_turn_history(coalesced, p);
    if (!slice) {
      EXPECT_EQ(reply["t"], "error") << p;
      continue;
    }
    EXPECT_EQ(reply["history"], Json(slice->history)) << p;
    EXPECT_EQ(reply["history_start"], slice->history_start) << p;
    EXPECT_EQ(reply["event_index"], p);
  }
  run(attach_session(*manager, {"c1"}, "none", false, 1u));
  sent();
  for (std::uint64_t p = 0; p < coalesced.size(); ++p) {
    if (records::event_kind(coalesced[p]) != "user_message") continue;
    run(load_turn_detail(*manager, {"c1"}, "s1", "r", p));
    EXPECT_EQ(one().payload["details"], build_turn_detail_entries(records::collect_turn_details(coalesced, p))) << p;
  }
}

}  // namespace
}  // namespace qv::session::stored_delivery
