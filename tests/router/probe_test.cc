// The router probe as a separate process, the way the daemon builds the
// session manager: sessions started with the SDK test agent, history and
// turn replies, and the version route's background check against a curl on
// PATH that counts its runs.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/sleep.h"
#include "json/reader.h"
#include "json/writer.h"
#include "proc/capture.h"
#include "proc/child.h"
#include "records/record_store.h"
#include "router/json_match.h"
#include "support/temp_dir.h"

namespace qv::router::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_support::TempDir;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(bin.path() / "curl") << "#!/bin/sh\n"
                                          "echo run >> \"" << runs_file().string() << "\"\n"
                                          "printf '%s' '{\"version\":\"0.1.200\",\"archive\":{\"url\":\"https://example.invalid/u.tar.gz\",\"sha256\":\"s\"}}'\n";
    ::chmod((bin.path() / "curl").c_str(), 0755);
  }

  fs::path runs_file() const { return bin.path() / "runs"; }
  int curl_runs() const {
    std::ifstream in(runs_file());
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  proc::Environment environment() const {
    proc::Environment env = proc::Environment::current();
    for (const char* name : {"USERPROFILE", "QUILLVANE_DM_ACP_COMMAND", "QUILLVANE_DM_SESSIONS_DIR",
                             "QUILLVANE_HISTORY_TURN_PAGE_SIZE"}) {
      env.unset(name);
    }
    env.set("HOME", home.path().string());
    env.set("QUILLVANE_DM_ACP_AGENTS", std::string("sdk=node '") + QV_SOURCE_DIR + "/tests/agents/session_agent.mjs'");
    env.set("PATH", bin.path().string() + ":" + env.get("PATH").value_or("/usr/bin:/bin"));
    return env;
  }

  // Runs the probe over the lines; one reply per line.
  std::vector<Json> run_probe(const std::vector<std::string>& lines) {
    proc::Command cmd;
    cmd.argv = {QV_ROUTER_PROBE};
    cmd.env = environment();
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    auto r = proc::run_capture(cmd, input, std::chrono::milliseconds(120000));
    EXPECT_TRUE(r.has_value());
    std::vector<Json> out;
    if (!r) return out;
    EXPECT_EQ(r->status.code, 0) << r->err;
    std::size_t start = 0;
    while (start < r->out.size()) {
      std::size_t nl = r->out.find('\n', start);
      if (nl == std::string::npos) nl = r->out.size();
      out.push_back(json::parse(std::string_view(r->out).substr(start, nl - start)).value_or(Json("unparsable")));
      start = nl + 1;
    }
    return out;
  }

  static std::string req(const std::string& method, const std::string& path, const std::string& rest = "") {
    return R"({"method":")" + method + R"(","path":")" + path + "\"" + rest + "}";
  }

  TempDir home;
  TempDir repo;
  TempDir bin;
};

TEST_F(ProbeTest, SessionsWithTheSdkAgent) {
  {
    // A session a previous daemon run stored, with a turn still open.
    fs::create_directories(home.path() / ".quillvane");
    records::SessionRecordStore store(home.path() / ".quillvane" / "sessions");
    store.persist_session_record_blocking(
        Json{{"id", "old"}, {"cwd", repo.path().string()}, {"updated_at", 5}, {"status", "ended"}},
        {Json{{"t", "user_message"}, {"text", "a"}}, Json{{"t", "turn_done"}}, Json{{"t", "user_message"}}},
        std::nullopt);
  }
  const std::string cwd = repo.path().string();
  const std::vector<Json> replies = run_probe({
      req("POST", "/sessions", R"(,"body":{"agent_id":"sdk","cwd":")" + cwd + R"(","session_id":"s1","persist":false})"),
      req("POST", "/sessions", R"(,"body":{"agent_id":"sdk","cwd":")" + cwd + R"("})"),
      req("GET", "/sessions"),
      req("GET", "/sessions/s1/history"),
      req("GET", "/sessions/s1/turn"),
      req("GET", "/sessions/s1/turn", R"(,"query":{"event_index":"0"})"),
      req("GET", "/sessions/old/history", R"(,"query":{"before":"2"})"),
      req("GET", "/sessions/old/turn", R"(,"query":{"event_index":"1"})"),
      req("GET", "/sessions/old/turn", R"(,"query":{"event_index":"2"})"),
      req("GET", "/sessions/nope/turn", R"(,"query":{"event_index":"0"})"),
      req("POST", "/sessions/s1/commit", R"(,"body":null)"),
      req("POST", "/sessions/s1/cancel", R"(,"body":{"persist":false})"),
      req("POST", "/sessions", R"(,"body":{"agent_id":"nobody","cwd":")" + cwd + R"("})"),
      req("POST", "/sessions", R"(,"body":{"agent_id":"sdk","cwd":"/no/such/folder"})"),
      R"(not json)",
      R"([1])",
      R"({"method":"GET"})",
      req("GET", "/recent-project-launches", R"(,"query":{"x":1})"),
      req("GET", "/sessions"),
  });
  ASSERT_EQ(replies.size(), 19u);
  const std::string preview = R"("live_preview":{"...":1,"enabled":false,"status":"stopped"})";
  const std::string described = R"({"...":1,"id":"s1","agent_id":"sdk","cwd":")" + cwd + R"(","status":"active",)" +
                                R"("turn_count":0,)" + preview + "}";
  const std::vector<std::string> expected = {
      R"({"status":200,"body":{"t":"session_started","session_id":"s1","session":)" + described + "}}",
      R"({"status":200,"body":{"t":"session_started","session_id":"<uuid>","session":{"...":1,"id":"<uuid>",)" +
          preview + "}}}",
      R"({"status":200,"body":[{"...":1,"agent_id":"sdk"},{"...":1,"agent_id":"sdk"},{"...":1,"id":"old"}]})",
      R"({"status":200,"body":{"t":"session_history","session_id":"s1","history":[],"history_start":0,)"
      R"("history_total":0,"has_more_history":false}})",
      R"({"status":400,"body":{"error":"event_index is required"}})",
      R"({"status":409,"body":{"error":"Session turn is no longer available"}})",
      R"({"status":200,"body":{"t":"session_history","session_id":"old","history":[{"t":"user_message","text":"a"},)"
      R"({"t":"turn_done"}],"history_start":0,"history_total":3,"has_more_history":false}})",
      R"({"status":200,"body":{"t":"session_turn","session_id":"old","history":[{"t":"user_message","text":"a"},)"
      R"({"t":"turn_done"}],"history_start":0,"history_total":3,"has_more_history":false,"event_index":1}})",
      R"({"status":409,"body":{"error":"Session turn is not complete yet"}})",
      R"({"status":404,"body":{"error":"session not found"}})",
      R"({"status":200,"body":{"ok":true,"session_id":"s1"}})",
      R"({"status":200,"body":{"ok":true,"session_id":"s1"}})",
      R"({"status":500,"body":{"error":"session_start_failed","message":"no agent command configured for agent_id nobody"}})",
      R"({"status":400,"body":{"error":"invalid_cwd","message":"<string>"}})",
      R"({"error":"<string>"})",
      R"({"error":"a request is a JSON object"})",
      R"({"error":"\"path\" must be a string"})",
      R"({"error":"\"query\" must be an object of strings"})",
      R"({"status":200,"body":[{"...":1,"agent_id":"sdk"},{"...":1,"id":"old"}]})",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(matches(json::parse(expected[i]).value(), replies[i])) << "line " << i;
  }
  // The second session's id was generated, and it is listed with the first.
  const Json& listed = replies[2]["body"];
  const std::string generated = replies[1]["body"]["session_id"].get<std::string>();
  std::set<std::string> ids;
  for (const Json& d : listed) ids.insert(d["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"s1", generated, "old"}));
}

// Sends one request line and reads its reply.
async::Task<Json> ask(proc::Child& child, const std::string& line) {
  co_await child.stdin_pipe()->write(line + "\n");
  auto reply = co_await child.stdout_pipe()->read_line();
  co_return reply ? json::parse(*reply).value_or(Json("unparsable")) : Json("eof");
}

TEST_F(ProbeTest, VersionStartsOneBackgroundCheck) {
  async::Runtime rt;
  const std::string version = req("GET", "/version");
  std::vector<Json> first_replies;
  Json later;
  int asked = 0;
  rt.block_on([&]() -> async::Task<void> {
    proc::Command cmd;
    cmd.argv = {QV_ROUTER_PROBE};
    cmd.env = environment();
    cmd.err = proc::Stdio::inherit;
    auto child = proc::Child::spawn(co_await boost::asio::this_coro::executor, cmd);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    for (int i = 0; i < 10; ++i) first_replies.push_back(co_await ask(*child, version));
    // The check runs in the background; later answers carry its result.
    for (asked = 0; asked < 400; ++asked) {
      later = co_await ask(*child, version);
      if (later["body"].contains("latest_version")) break;
      co_await async::sleep_for(std::chrono::milliseconds(25));
    }
    child->close_stdin();
    EXPECT_EQ((co_await child->wait()).code, 0);
  }());
  ASSERT_EQ(first_replies.size(), 10u);
  EXPECT_EQ(json::dump(first_replies[0]), R"({"status":200,"body":{"version":"0.1.144","update_available":false}})");
  EXPECT_EQ(json::dump(later),
            R"({"status":200,"body":{"version":"0.1.144","update_available":true,"latest_version":"0.1.200"}})");
  EXPECT_EQ(curl_runs(), 1) << "after " << 10 + asked << " requests";
}

}  // namespace
}  // namespace qv::router::testing
