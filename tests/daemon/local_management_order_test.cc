// The local server's management requests. An end-to-end-encrypted phone
// (the Node test phone on "/?e2ee=1") ends a stored session and, right
// behind it, lists the sessions, both as sealed `rest_request` messages: the
// list is carried out after the end, and never names the ended session (the
// end held at its seam, its record still there, and the listing's lock from
// the test's thread, before the phone sends the list). What a phone sent
// before it left is carried out, and an end it sent behind a slow request
// goes before the prompt it sent behind the end. And the HTTP API's DELETE
// of a session whose record cannot be removed answers as the relay's REST
// does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/mutex.h"
#include "proc/capture.h"
#include "local/in_process_server.h"
#include "session/session_manager.h"
#include "support/delete_seam.h"
#include "support/end_then_prompt.h"
#include "support/node_script.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::local {
namespace {

using Json = nlohmann::ordered_json;

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A stored session with no events, as its metadata file holds it.
void write_stored(const std::filesystem::path& folder, const std::string& id) {
  const Json session{{"id", id},           {"agent_id", "test-agent"}, {"agent_name", "Agent"},
                     {"cwd", "/tmp"},      {"created_at", 1700000000000}, {"updated_at", 1700000100000},
                     {"waiting", false},   {"attached", false},         {"status", "suspended"},
                     {"active", false},    {"turn_count", 1},           {"tracker_mode", "git"}};
  const Json meta{{"meta_schema_version", 1},
                  {"session", session},
                  {"log", {{"log_schema_version", 1}, {"last_event_index", -1}, {"log_file", "log-" + id + ".jsonl"}}}};
  std::ofstream(folder / ("meta-" + id + ".json")) << meta.dump(2);
}

using test_support::DeleteSeam;
using test_support::pass_delete;

TEST(LocalManagementOrder, AListSentRightBehindAnEndOverASealedSocketNeverNamesTheEndedSession) {
  struct Case {
    std::string name;
    Json end;
  };
  const std::vector<Case> cases = {
      {"delete", Json{{"method", "DELETE"}, {"path", "/sessions/stored-0"}}},
      {"cancel, not kept",
       Json{{"method", "POST"}, {"path", "/sessions/stored-1/cancel"}, {"body", {{"persist", false}}}}},
  };
  test_support::TempDir sessions;
  test_support::ScopedEnv sessions_env{"QUILLVANE_DM_SESSIONS_DIR", sessions.path().string()};
  for (std::size_t i = 0; i < cases.size(); ++i) write_stored(sessions.path(), "stored-" + std::to_string(i));
  InProcessServer server(LocalServerLimits{});
  session::SessionManager& manager = *server.state().sessions;
  auto seam = std::make_shared<DeleteSeam>();
  manager.test_hooks.record_deleting = [seam](std::string id) { return pass_delete(seam, std::move(id)); };
  server.serve();
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port) + "/?e2ee=1";
  const TestDevices& phone = server.devices();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = "stored-" + std::to_string(i);
    auto held = seam->gate.lock_blocking();
    {
      std::lock_guard lock(seam->mutex);
      seam->armed = id;
    }
    const auto out_file = server.home() / ("replies-" + id + ".json");
    const auto go = server.home() / ("list-" + id);
    const Json requests =
        Json::array({cases[i].end, Json{{"method", "GET"}, {"path", "/sessions"}, {"after", go.string()}}});
    auto ran = std::async(std::launch::async, [&] {
      return test_support::run_node_script("tests/phone/rest_sequence_phone.mjs",
                                           {url, phone.enrolled_id, phone.enrolled_credential, phone.enrolled_secret,
                                            phone.daemon_public, requests.dump(), out_file.string()},
                                           {}, std::chrono::seconds(180));
    });
    ASSERT_TRUE(eventually([&] { return seam->gate.has_waiters(); })) << "the end never reached its seam";
    {
      auto listing = manager.live_sessions->mutex.lock_blocking();
      std::ofstream(go) << "";
      // Sent: it waits behind the end in the connection, or, carried out
      // beside the end, at the listing's lock.
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(go.string() + ".sent"); }))
          << "the list was never sent";
    }
    held.unlock();

    auto result = ran.get();
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->status.success()) << result->out << result->err;
    std::ifstream in(out_file);
    const Json replies = Json::parse(in);
    ASSERT_EQ(replies.size(), 2u);
    Json end_reply;
    Json list_reply;
    for (const Json& reply : replies) (reply["id"] == "q-0" ? end_reply : list_reply) = reply;
    EXPECT_EQ(end_reply["status"], 200) << end_reply.dump();
    ASSERT_EQ(list_reply["status"], 200) << list_reply.dump();
    std::vector<std::string> ids;
    for (const Json& session : list_reply["body"]) ids.push_back(session.value("id", ""));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << "the list sent after the end names the ended session";
    EXPECT_EQ(ids.size(), cases.size() - 1 - i);
  }
}

// The phone sends a delete, held at its seam, and two requests behind it (a
// list and another delete), then leaves: once the delete ends, what it sent
// behind it is carried out, in its order.
TEST(LocalManagementOrder, WhatALeavingPhoneSentIsCarriedOut) {
  test_support::TempDir sessions;
  test_support::ScopedEnv sessions_env{"QUILLVANE_DM_SESSIONS_DIR", sessions.path().string()};
  write_stored(sessions.path(), "stored-0");
  write_stored(sessions.path(), "stored-1");
  InProcessServer server(LocalServerLimits{});
  session::SessionManager& manager = *server.state().sessions;
  relay::ManagementTasks& management = *server.state().management;
  auto seam = std::make_shared<DeleteSeam>();
  manager.test_hooks.record_deleting = [seam](std::string id) { return pass_delete(seam, std::move(id)); };
  server.serve();
  const TestDevices& phone = server.devices();

  auto held = seam->gate.lock_blocking();
  {
    std::lock_guard lock(seam->mutex);
    seam->armed = "stored-0";
  }
  const auto behind = server.home() / "behind";
  const auto leave = server.home() / "leave";
  const Json requests = Json::array({Json{{"method", "DELETE"}, {"path", "/sessions/stored-0"}},
                                     Json{{"method", "GET"}, {"path", "/sessions"}, {"after", behind.string()}},
                                     Json{{"method", "DELETE"}, {"path", "/sessions/stored-1"}}});
  auto ran = std::async(std::launch::async, [&] {
    return test_support::run_node_script(
        "tests/phone/rest_sequence_phone.mjs",
        {"ws://127.0.0.1:" + std::to_string(server.port) + "/?e2ee=1", phone.enrolled_id, phone.enrolled_credential,
         phone.enrolled_secret, phone.daemon_public, requests.dump(), (server.home() / "unused.json").string(),
         leave.string()},
        {}, std::chrono::seconds(180));
  });
  ASSERT_TRUE(eventually([&] { return seam->gate.has_waiters(); })) << "the delete never reached its seam";
  std::ofstream(behind) << "";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(behind.string() + ".sent"); }));
  std::ofstream(leave) << "";
  // The phone has closed its connection (the server reads its close behind
  // the two requests, once the delete ends).
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(leave.string() + ".closing"); }));

  held.unlock();
  auto result = ran.get();
  ASSERT_TRUE(result && result->status.success());
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(sessions.path() / "meta-stored-1.json"); }))
      << "a request the phone sent before it left was not carried out";
  EXPECT_FALSE(std::filesystem::exists(sessions.path() / "meta-stored-0.json"));
  ASSERT_TRUE(eventually([&] { return management.running() == 0; }));
}

// On one sealed connection: a new session whose folder probe git holds,
// then a DELETE of a live session and a prompt to it. The connection reads
// on only once each is carried out: let go, the end is answered first and
// the prompt finds no session.
TEST(LocalManagementOrder, AnEndBehindASlowRequestGoesBeforeThePromptSentAfterIt) {
  test_support::TempDir sessions;
  test_support::ScopedEnv sessions_env{"QUILLVANE_DM_SESSIONS_DIR", sessions.path().string()};
  test_support::ScopedEnv agent{"QUILLVANE_DM_ACP_COMMAND",
                                std::string("node '") + QV_SOURCE_DIR + "/tests/agents/session_agent.mjs'"};
  const test_support::GitHoldOnPath git("rev-parse");
  test_support::TempDir first;
  test_support::TempDir second;
  InProcessServer server(LocalServerLimits{});
  server.serve();
  const TestDevices& phone = server.devices();
  // Both are sent: the connection reads them only once the start is answered.
  EXPECT_EQ(test_support::end_then_prompt(server.home(),
                                          {"ws://127.0.0.1:" + std::to_string(server.port) + "/?e2ee=1",
                                           phone.enrolled_id, phone.enrolled_credential, phone.enrolled_secret,
                                           phone.daemon_public},
                                          first.path(), second.path(), git, [] { return true; }),
            "");
}

// A stored session whose log cannot be removed (a folder with something in
// it stands in its place): the HTTP API's DELETE, and its cancel that does
// not keep the session, answer 500 with the router's body, as the relay's
// REST does: "session_delete_failed" and why.
TEST(LocalManagementOrder, AnHttpDeleteWhoseRecordCannotBeRemovedSaysWhy) {
  test_support::TempDir sessions;
  test_support::ScopedEnv sessions_env{"QUILLVANE_DM_SESSIONS_DIR", sessions.path().string()};
  write_stored(sessions.path(), "walled");
  std::filesystem::create_directories(sessions.path() / "log-walled.jsonl" / "wall");
  InProcessServer server(LocalServerLimits{});
  server.serve();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port) + "/sessions/walled";
  struct Case {
    std::string name;
    std::vector<std::string> request;
  };
  const std::vector<Case> cases = {
      {"delete", {"-X", "DELETE", base}},
      {"cancel, not kept",
       {"-X", "POST", "-H", "content-type: application/json", "--data", R"({"persist":false})", base + "/cancel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proc::Command curl;
    curl.argv = {"curl", "-s", "-i", "-H", "x-quillvane-credential: " + server.credential()};
    curl.argv.insert(curl.argv.end(), c.request.begin(), c.request.end());
    auto ran = proc::run_capture(std::move(curl), {}, std::chrono::seconds(60));
    ASSERT_TRUE(ran && ran->status.success());
    const std::string& out = ran->out;
    EXPECT_TRUE(out.starts_with("HTTP/1.1 500")) << out;
    EXPECT_NE(out.find("application/json"), std::string::npos) << out;
    const auto body_at = out.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << out;
    const Json body = Json::parse(out.substr(body_at + 4));
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"error", "message"})) << out;
    EXPECT_EQ(body.value("error", ""), "session_delete_failed") << out;
    EXPECT_TRUE(body.value("message", "").starts_with("failed to delete session record: ")) << out;
  }
}

}  // namespace
}  // namespace qv::local
