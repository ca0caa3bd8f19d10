#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/oneshot.h"
#include "async/runtime.h"
#include "live_preview/preview_registry.h"
#include "session/ending.h"
#include "session/manager_fixture.h"
#include "session/session_record.h"
#include "session/start_session.h"

namespace qv::session {
namespace {

using json::Json;
using Strings = std::vector<std::string>;

class Ending : public testing::ManagerFixture {
 protected:
  void add_preview(const std::string& cwd, std::uint16_t port = 3000) {
    manager->live_preview->entries.insert_or_assign(
        live_preview::preview_key(cwd, port), live_preview::PreviewEntry{"running", "https://x.example", {}, 1, port});
  }
  bool has_preview(const std::string& cwd, std::uint16_t port = 3000) {
    return manager->live_preview->entries.contains(live_preview::preview_key(cwd, port));
  }
  std::string file_text(const std::string& name) {
    std::ifstream in(sessions_dir() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Strings sorted_files() {
    auto files = session_files();
    std::sort(files.begin(), files.end());
    return files;
  }
};

TEST_F(Ending, PreviewsStopWithTheLastSessionOfTheFolder) {
  add_live("a", "/w/proj");
  auto b = add_live("b", "/w/proj");
  add_live("c", "/w/other");
  add_preview("/w/proj");
  add_preview("/w/proj", 8080);
  add_preview("/w/other");

  run(cancel_live_session(*manager, "a", true));
  EXPECT_FALSE(is_live("a"));
  EXPECT_TRUE(has_preview("/w/proj"));
  EXPECT_TRUE(has_preview("/w/proj", 8080));

  run(delete_live_session(*manager, "b"));
  EXPECT_FALSE(has_preview("/w/proj"));
  EXPECT_FALSE(has_preview("/w/proj", 8080));
  EXPECT_TRUE(has_preview("/w/other"));
  EXPECT_TRUE(is_live("c"));
  // Its driver sees the command channel closed.
  EXPECT_EQ(b.commands.try_recv().error(), async::TryRecvError::closed);
}

TEST_F(Ending, FolderTextsAreComparedExactly) {
  add_live("a", "/w/proj");
  add_live("b", "/w/proj/");
  add_live("c", "/w/Proj");
  add_live("d", "/w/Proj");
  struct Row {
    std::string id;
    std::optional<std::string> folder;
  };
  for (const Row& r : {Row{"a", "/w/proj"}, Row{"c", std::nullopt}, Row{"missing", std::nullopt},
                       Row{"b", "/w/proj/"}, Row{"d", "/w/Proj"}}) {
    EXPECT_EQ(run(remove_live_session(*manager, r.id)), r.folder) << r.id;
  }
  EXPECT_TRUE(manager->live_sessions->sessions.empty());

  add_live("a", "/w/proj");
  add_live("b", "/w/proj/");
  add_live("c", "/w/Proj");
  for (const char* cwd : {"/w/proj", "/w/proj/", "/w/Proj"}) add_preview(cwd);
  run(delete_live_session(*manager, "a"));
  EXPECT_FALSE(has_preview("/w/proj"));
  EXPECT_TRUE(has_preview("/w/proj/"));
  EXPECT_TRUE(has_preview("/w/Proj"));
}

TEST_F(Ending, SessionsThatAreNotLive) {
  const std::vector<Json> events = {Json{{"t", "user_message"}, {"text", "hi"}}, Json{{"t", "turn_done"}}};
  store("s1", Json{{"agent_id", "a"}, {"cwd", "/w"}}, events);
  store("s2", Json{{"agent_id", "a"}, {"cwd", "/w"}}, events);
  store("s3", Json{{"agent_id", "a"}, {"cwd", "/w"}}, events);
  add_preview("/w");
  const Strings all = sorted_files();
  ASSERT_EQ(all, (Strings{"log-s1.jsonl", "log-s2.jsonl", "log-s3.jsonl", "meta-s1.json", "meta-s2.json",
                          "meta-s3.json"}));
  const std::string meta = file_text("meta-s1.json");
  const std::string log = file_text("log-s1.jsonl");
  const auto record = manager->records->get_session_record("s1");

  // Cancel keeping the record changes nothing.
  run(cancel_live_session(*manager, "s1", true));
  EXPECT_EQ(sorted_files(), all);
  EXPECT_EQ(file_text("meta-s1.json"), meta);
  EXPECT_EQ(file_text("log-s1.jsonl"), log);
  EXPECT_EQ(manager->records->get_session_record("s1")->session, record->session);

  // Cancel without it deletes the record.
  run(cancel_live_session(*manager, "s2", false));
  EXPECT_FALSE(manager->records->get_session_record("s2"));

  // Delete removes the record too.
  run(delete_live_session(*manager, "s3"));
  EXPECT_FALSE(manager->records->get_session_record("s3"));
  EXPECT_EQ(sorted_files(), (Strings{"log-s1.jsonl", "meta-s1.json"}));

  // An id that is neither live nor stored changes nothing.
  run(delete_live_session(*manager, "nobody"));
  EXPECT_EQ(sorted_files(), (Strings{"log-s1.jsonl", "meta-s1.json"}));
  EXPECT_TRUE(has_preview("/w"));
  EXPECT_TRUE(sent().empty());
}

TEST_F(Ending, EndingWithoutTheRecordTurnsThePersistFlagOff) {
  struct Row {
    bool use_delete;
    bool persist;
    bool flag_after;
  };
  for (const Row& r : {Row{false, true, true}, Row{false, false, false}, Row{true, false, false}}) {
    auto live = add_live("s1", "/w", {Json{{"t", "user_message"}, {"text", "hi"}}});
    std::shared_ptr<std::atomic<bool>> flag = live.persist;
    r.use_delete ? run(delete_live_session(*manager, "s1")) : run(cancel_live_session(*manager, "s1", r.persist));
    EXPECT_EQ(flag->load(), r.flag_after) << r.use_delete << r.persist;
    EXPECT_FALSE(is_live("s1"));
  }
}

TEST_F(Ending, APersistAfterTheDeleteWritesNothing) {
  auto live = add_live("s1", "/w", {Json{{"t", "user_message"}, {"text", "hi"}}});
  const SessionIdentity identity{"s1", "agent", "/w", 1000};
  const SessionState state{live.persist, live.last_activity_ms, live.history, live.surface, live.turn_state};
  // Written once while live.
  run(persist_live_session_record(*manager->records, identity, state, "acp-1"));
  ASSERT_TRUE(manager->records->get_session_record("s1"));
  ASSERT_EQ(sorted_files(), (Strings{"log-s1.jsonl", "meta-s1.json"}));

  run(delete_live_session(*manager, "s1"));
  EXPECT_TRUE(sorted_files().empty());
  // The driver, not yet aware, finishes its turn and writes again.
  live.history->events.push_back(Json{{"t", "turn_done"}});
  run(persist_live_session_record(*manager->records, identity, state, "acp-1"));
  EXPECT_TRUE(sorted_files().empty());
  EXPECT_FALSE(manager->records->get_session_record("s1"));
}

TEST_F(Ending, StartingUnderAStoredIdDropsTheStoredRecord) {
  // A command that cannot be spawned: its driver gives up on its own.
  manager->fallback_command = "/nonexistent/quillvane-test-agent";
  store("s1", Json{{"agent_id", "agent"}, {"cwd", home.path().string()}},
        {Json{{"t", "user_message"}, {"text", "old"}}});
  ASSERT_TRUE(manager->records->get_session_record("s1"));
  auto started = run(start_session(*manager, outbound::Sender{{"c1"}}, "s1", "agent", home.path().string(), StartOptions{}, 0));
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(manager->records->get_session_record("s1"));
  EXPECT_FALSE(std::filesystem::exists(sessions_dir() / "meta-s1.json"));
  EXPECT_FALSE(std::filesystem::exists(sessions_dir() / "log-s1.jsonl"));
}

// A start under a live id ends the session there as a delete would, and
// goes on only once that launch has gone: no two launches of a session run
// at once, and the replaced driver, still ending its turn, must not write
// the old record back.
TEST_F(Ending, StartingOverALiveIdEndsTheReplacedSessionAndWaitsForIt) {
  manager->fallback_command = "/nonexistent/quillvane-test-agent";
  const std::vector<Json> old_history = {Json{{"t", "user_message"}, {"text", "old"}}};
  auto old = add_live("s1", home.path().string(), old_history);
  store("s1", Json{{"agent_id", "agent"}, {"cwd", home.path().string()}}, old_history);
  auto [done_tx, done_rx] = async::make_oneshot<bool>();
  async::spawn(rt.executor(), [](SessionManager& m, std::string cwd, async::OneShotSender<bool> done) -> async::Task<void> {
    // Named before the co_await: g++ 12 destroys a braced temporary built inside the awaited call twice.
    outbound::ClientConnection client{"c1"};
    auto started = co_await start_session(m, std::move(client), "s1", "agent", cwd, StartOptions{}, 0);
    done.send(started.has_value());
  }(*manager, home.path().string(), std::move(done_tx)));
  // Bounded: 3000 looks, 10 ms apart.
  for (int look = 0; look < 3000 && !old.launch->end->ended(); ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(old.launch->end->silent());
  EXPECT_FALSE(old.persist->load());
  EXPECT_FALSE(is_live("s1"));
  // The old record stays until the old launch has gone.
  EXPECT_TRUE(manager->records->get_session_record("s1"));
  // The replaced driver ends its turn and writes its record.
  const SessionState state{old.persist, old.last_activity_ms, old.history, old.surface, old.turn_state};
  run(persist_live_session_record(*manager->records, SessionIdentity{"s1", "agent", home.path().string(), 1000}, state,
                                  "acp-old"));
  release("s1", old);
  EXPECT_TRUE(run([](async::OneShotReceiver<bool> done) -> async::Task<bool> {
    co_return co_await done.recv() == true;
  }(std::move(done_rx))));
  EXPECT_FALSE(manager->records->get_session_record("s1"));
}

}  // namespace
}  // namespace qv::session
