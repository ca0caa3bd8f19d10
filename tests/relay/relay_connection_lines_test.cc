// Each phone connection through the relay has a line of its own, off the
// link: what one connection sends takes effect in the order sent, whatever
// waits where, while the others go on. With the SDK test agent:
// - an end sent as a sealed request behind a request still running (a new
//   session whose folder probe git holds) goes before the prompt the phone
//   sent after it;
// - another phone's folder listing, list of sessions and turn are answered
//   while an end behind an undo waits for the undo's git, held;
// - and while one phone lists a folder of 200,000 items, over and over,
//   through the relay's REST and its own connection.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "relay/relay_management_fixture.h"
#include "support/end_then_prompt.h"
#include "support/git_hold.h"

namespace qv::relay::management {
namespace {

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder under git with README.md committed.
void committed_project(const std::filesystem::path& folder) {
  std::ofstream(folder / "README.md") << "readme\n";
  const std::string git = "git -C '" + folder.string() + "' ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add README.md && " + git +
                         "-c user.email=t@t -c user.name=t commit -q -m readme")
                            .c_str()),
            0);
}

class RelayConnectionLines : public RelayManagement {
 protected:
  // The run and the relay go before what the relay's threads note into.
  ~RelayConnectionLines() override {
    run_.reset();
    relay_.reset();
  }

  // The relay, noting for each phone the "t" of every daemon message it gets
  // (read only when small: a folder of 200,000 items is megabytes) and the
  // id of every REST reply, in the order they reach it.
  void start_noting_relay() {
    relay_ = std::make_unique<StandinRelay>(
        StandinOptions{.record = false, .on_daemon_text = [this](std::string_view text) { note(text); }});
  }
  void note(std::string_view text) {
    std::string event;
    if (text.starts_with(R"({"id":")")) {
      const std::size_t end = text.find('"', 7);
      event = "rest " + std::string(text.substr(7, end - 7));
    } else if (text.size() < 100000) {
      const Json e = Json::parse(text, nullptr, false);
      if (!e.is_object()) return;
      const std::string type = e.value("type", "");
      if (type == "daemon_message" && e.contains("payload")) {
        const Json& p = e["payload"];
        event = e.value("target_client_id", "") + " " + p.value("t", "");
        if (p.value("t", "") == "session_started") {
          std::lock_guard lock(mutex_);
          started_[e.value("target_client_id", "")] = p.value("session_id", "");
        }
      }
    } else if (const std::size_t at = text.find(R"("target_client_id":")"); at != std::string_view::npos) {
      const std::size_t from = at + 20;
      event = std::string(text.substr(from, text.find('"', from) - from)) + " large";
    }
    if (event.empty()) return;
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(const std::string& event) {
    const auto all = events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), event));
  }
  bool wait_event(const std::string& event, std::size_t n = 1, std::chrono::seconds limit = 90s) {
    return eventually([&] { return count(event) >= n; }, limit);
  }

  void from(const std::string& client, Json payload) {
    relay_->inject_envelope(Json{{"type", "client_message"}, {"client_id", client}, {"payload", std::move(payload)}});
  }
  void auth(const std::string& client, const Device& device) {
    from(client, Json{{"t", "auth"}, {"credential", device.credential}});
    ASSERT_TRUE(eventually([&] { return pairing::authorized_device_id(run_->pairing(), client).has_value(); }));
  }
  std::string start_session(const std::string& client, const std::filesystem::path& cwd) {
    const std::size_t before = count(client + " session_started");
    from(client, Json{{"t", "start_session"}, {"agent_id", "test-agent"}, {"cwd", cwd.string()}});
    EXPECT_TRUE(wait_event(client + " session_started", before + 1));
    std::lock_guard lock(mutex_);
    return started_[client];
  }

  std::map<std::string, std::string> started_;
  std::vector<std::string> events_;
  test_support::ScopedEnv agent_{"QUILLVANE_DM_ACP_COMMAND",
                                 std::string("node '") + QV_SOURCE_DIR + "/tests/agents/session_agent.mjs'"};
};

// An enrolled phone starts a session; then, on one connection, a new
// session whose folder probe git holds, an end of the first session (a
// sealed DELETE) and a prompt to it. The end waits behind the start in the
// device's queue, and the prompt behind the end in the connection's line.
// Let go, the end is answered first and the prompt finds no session.
TEST_F(RelayConnectionLines, AnEndBehindASlowRequestGoesBeforeThePromptSentAfterIt) {
  test_support::TempDir first;
  test_support::TempDir second;
  const test_support::GitHoldOnPath git("rev-parse");
  auto identity = e2ee::mint_e2ee_identity(data_dir() / "e2ee_identity.json");
  ASSERT_TRUE(identity);
  const Device phone = pair_device(true);
  start_noting_relay();
  ASSERT_NO_FATAL_FAILURE(start_run());
  // Both wait in the connection's line, behind the start.
  EXPECT_EQ(test_support::end_then_prompt(home_.path(),
                                          {relay_->phone_url(kDaemonId), phone.device_id, phone.credential,
                                           core::base64url_encode(phone.key->secret.view()),
                                           core::base64url_encode(identity->public_key)},
                                          first.path(), second.path(), git,
                                          [&] { return run_->lines().held() == 2; }),
            "");
}

// Phone A's turn rewrote a committed file and made another; A undoes it
// (its git held as it restores the files) and deletes the session right
// behind. While A's end waits for that git, phone B, another device, lists a
// folder, lists the sessions through the relay's REST, and runs a turn of
// its own session to its end: each answered while the git is still held.
// Let go, A's end is carried out after the undo.
TEST_F(RelayConnectionLines, AnotherPhoneIsAnsweredWhileAnEndBehindAnUndoWaitsForItsGit) {
  test_support::TempDir project;
  ASSERT_NO_FATAL_FAILURE(committed_project(project.path()));
  test_support::TempDir other;
  const test_support::GitHoldOnPath git("restore");
  const Device a = pair_device();
  const Device b = pair_device();
  start_noting_relay();
  ASSERT_NO_FATAL_FAILURE(start_run());
  ASSERT_NO_FATAL_FAILURE(auth("a", a));
  ASSERT_NO_FATAL_FAILURE(auth("b", b));

  const std::string id = start_session("a", project.path());
  from("a", Json{{"t", "prompt"}, {"session_id", id}, {"text", "write-both README.md made.txt rejected"}});
  ASSERT_TRUE(wait_event("a turn_done"));
  const std::string own = start_session("b", other.path());
  ASSERT_FALSE(own.empty());

  git.arm();
  from("a", Json{{"t", "reject_changes"}, {"session_id", id}});
  ASSERT_TRUE(git.wait_held()) << "the undo never reached git";
  from("a", Json{{"t", "delete_session"}, {"session_id", id}});
  from("a", Json{{"t", "list_dir"}, {"path", "/"}});

  from("b", Json{{"t", "list_dir"}, {"path", "/"}});
  EXPECT_TRUE(wait_event("b dir_listing")) << "B's folder listing waited for A's end";
  rest_request("b-list", "GET", "/sessions", b.credential);
  EXPECT_TRUE(wait_event("rest b-list")) << "B's list of sessions waited for A's end";
  from("b", Json{{"t", "prompt"}, {"session_id", own}, {"text", "hello"}});
  EXPECT_TRUE(wait_event("b turn_done")) << "B's turn waited for A's end";
  EXPECT_EQ(count("a dir_listing"), 0u) << "A's next message was handled before its end";
  EXPECT_FALSE(std::filesystem::exists(git.release_file())) << "git was let go meanwhile";

  git.release();
  ASSERT_TRUE(wait_event("a dir_listing"));
  EXPECT_EQ(read_whole(project.path() / "README.md"), "readme\n");
  EXPECT_FALSE(std::filesystem::exists(project.path() / "made.txt"));
}

// Phone A asks for a folder of 200,000 items eight times through the
// relay's REST and eight times over its own connection, all at once, with
// the runtime on one thread (only the blocking pool keeps a listing off
// it). Phone B, another device, lists a folder and the sessions and runs a
// turn of its own session meanwhile: all three are answered before A's
// eighth listing of either kind.
TEST_F(RelayConnectionLines, AnotherPhoneIsAnsweredWhileOnePhoneListsAHugeFolderOverAndOver) {
  constexpr int kItems = 200000;
  constexpr int kListings = 8;
  test_support::TempDir huge;
  for (int i = 0; i < kItems; ++i) {
    const std::string name = (huge.path() / ("item-" + std::to_string(i))).string();
    const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  test_support::TempDir other;
  const Device a = pair_device();
  const Device b = pair_device();
  start_noting_relay();
  run_options_.worker_threads = 1;
  ASSERT_NO_FATAL_FAILURE(start_run());
  ASSERT_NO_FATAL_FAILURE(auth("a", a));
  ASSERT_NO_FATAL_FAILURE(auth("b", b));
  const std::string own = start_session("b", other.path());
  ASSERT_FALSE(own.empty());

  for (int i = 0; i < kListings; ++i) {
    const Json request{{"method", "GET"},
                       {"path", "/dir"},
                       {"query", {{"path", huge.path().string()}}},
                       {"credential", a.credential}};
    relay_->inject_envelope(Json{{"id", "a-dir-" + std::to_string(i)}, {"type", "rest_request"}, {"payload", request}});
    from("a", Json{{"t", "list_dir"}, {"path", huge.path().string()}});
  }
  from("b", Json{{"t", "list_dir"}, {"path", "/"}});
  rest_request("b-list", "GET", "/sessions", b.credential);
  from("b", Json{{"t", "prompt"}, {"session_id", own}, {"text", "hello"}});
  ASSERT_TRUE(wait_event("b dir_listing", 1, 600s));
  ASSERT_TRUE(wait_event("rest b-list", 1, 600s));
  ASSERT_TRUE(wait_event("b turn_done", 1, 600s));
  const std::size_t rest_listed = std::ranges::count_if(events(), [](const std::string& e) {
    return e.starts_with("rest a-dir-");
  });
  EXPECT_LT(count("a large"), static_cast<std::size_t>(kListings)) << "B waited for A's listings";
  EXPECT_LT(rest_listed, static_cast<std::size_t>(kListings)) << "B waited for A's listings through the relay's REST";
}

}  // namespace
}  // namespace qv::relay::management
