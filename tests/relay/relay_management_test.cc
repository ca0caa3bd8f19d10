// Management requests through the relay, with the daemon's own handler,
// router and sessions behind it, against the stand-in relay: each runs as a
// task of its own, so while one waits (the list of thousands of stored
// sessions, a start over a live session's id) another phone is answered;
// the replies are those the route gives, and a flood of them is bounded.
// What waits is held at a seam: the live sessions' lock a listing takes
// first, or a replaced launch about to leave.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/mutex.h"
#include "core/base64.h"
#include "core/x25519.h"
#include "e2ee/e2ee_identity.h"
#include "json/writer.h"
#include "pairing/pairing_store.h"
#include "protocol/daemon_message.h"
#include "protocol/relay_envelope.h"
#include "relay/phone_client.h"
#include "relay/relay_fixtures.h"
#include "relay/relay_run.h"
#include "relay/standin_relay.h"
#include "router/session_routes.h"
#include "session/session_manager.h"
#include "support/node_script.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::relay::management {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr char kDaemonId[] = "qv-management";
constexpr int kStoredSessions = 3000;

// A session as a daemon describes it, about 1 KB, some with text that needs
// escaping and members the HTTP API does not know.
Json description(int i, const std::string& cwd) {
  Json modes = Json::array();
  for (const char* mode : {"default", "accept-edits", "plan"}) {
    modes.push_back(
        Json{{"id", mode}, {"name", std::string("Mode ") + mode}, {"description", "Does \"" + std::string(mode) + "\""}});
  }
  Json session{{"id", "stored-" + std::to_string(i)},
               {"agent_id", "test-agent"},
               {"agent_name", i % 5 == 0 ? "Agent \xC3\xA9\\\n" : "Agent"},
               {"cwd", cwd + "/project-" + std::to_string(i % 37)},
               {"created_at", 1700000000000 + i},
               {"updated_at", 1700000100000 + (i * 7919) % kStoredSessions},
               {"waiting", false},
               {"attached", false},
               {"status", i % 11 == 0 ? "ended" : "suspended"},
               {"active", false},
               {"turn_count", i % 40},
               {"cost_turn", 0},
               {"cost_session", 0.25},
               {"tracker_mode", "git"},
               {"available_modes", modes},
               {"current_mode_id", "default"},
               {"available_commands", Json::array({Json{{"name", "review"}, {"description", "Runs the review"}}})},
               {"usage", Json{{"used", 51234 + i}, {"size", 200000}}}};
  if (i % 11 == 0) session["ended_reason"] = "deleted";
  return session;
}

class RelayManagement : public ::testing::Test {
 protected:
  RelayManagement() {
    std::filesystem::create_directories(data_dir());
    std::filesystem::create_directories(sessions_dir());
  }

  std::filesystem::path data_dir() const { return home_.path() / ".quillvane"; }
  std::filesystem::path sessions_dir() const { return home_.path() / "sessions"; }

  // A stored session with no events, as its metadata file holds it.
  void write_stored(const Json& session) {
    const Json meta{{"meta_schema_version", 1},
                    {"session", session},
                    {"log",
                     {{"log_schema_version", 1},
                      {"last_event_index", -1},
                      {"log_file", "log-" + session["id"].get<std::string>() + ".jsonl"}}}};
    std::ofstream(sessions_dir() / ("meta-" + session["id"].get<std::string>() + ".json")) << meta.dump(2);
  }
  void write_many_stored() {
    for (int i = 0; i < kStoredSessions; ++i) write_stored(description(i, home_.path().string()));
  }

  Device pair_device(bool enrolled = false) { return pair_relay_device(data_dir(), enrolled); }

  // The relay, keeping the text of every "rest_response" it gets as it came.
  void start_relay() {
    relay_ = std::make_unique<StandinRelay>(StandinOptions{.on_daemon_text = [this](std::string_view text) {
      if (text.find(R"("type":"rest_response")") == std::string_view::npos) return;
      std::lock_guard lock(mutex_);
      replies_.emplace_back(text);
    }});
  }
  void start_run() {
    run_ = std::make_unique<RelayRun>(data_dir(), relay_->daemon_url(), RelayRunOptions{.daemon_id = kDaemonId});
    ASSERT_TRUE(relay_->wait_open_daemons(1));
  }

  // A plaintext phone, authenticated.
  std::unique_ptr<PhoneClient> plain_phone(const Device& device) {
    auto phone = std::make_unique<PhoneClient>(phones_.context, relay_->port(), kDaemonId);
    const std::size_t before = relay_->envelopes().size();
    phone->send(Json{{"t", "auth"}, {"credential", device.credential}});
    EXPECT_TRUE(eventually([&] {
      const auto all = relay_->envelopes();
      for (std::size_t i = before; i < all.size(); ++i) {
        if (is_type(all[i], "client_authed")) return true;
      }
      return false;
    }));
    return phone;
  }

  void rest_request(const std::string& id, const std::string& method, const std::string& path,
                    const std::string& credential, std::optional<Json> body = std::nullopt) {
    Json payload{{"method", method}, {"path", path}, {"credential", credential}};
    if (body) payload["body"] = *body;
    relay_->inject_envelope(Json{{"id", id}, {"type", "rest_request"}, {"payload", payload}});
  }

  // The texts of the replies to `id` so far.
  std::vector<std::string> replies_to(const std::string& id) {
    const std::string start = R"({"id":)" + Json(id).dump() + ",";
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const std::string& text : replies_) {
      if (text.starts_with(start)) out.push_back(text);
    }
    return out;
  }
  std::optional<std::string> wait_reply(const std::string& id, std::chrono::seconds limit = 60s) {
    std::optional<std::string> found;
    eventually(
        [&] {
          auto got = replies_to(id);
          if (!got.empty()) found = got.front();
          return found.has_value();
        },
        limit);
    return found;
  }

  // GET /sessions as the route answers it now, written as the relay's reply to `id` was before.
  std::string route_list_reply(const std::string& id) {
    protocol::RestResponse listed = run_->block_on(router::list_sessions(run_->sessions()));
    protocol::RelayEnvelope envelope;
    envelope.id = id;
    envelope.type = "rest_response";
    envelope.payload = protocol::rest_response_to_json(listed);
    return protocol::write_relay_envelope(envelope);
  }

  // A phone's folder listing, answered.
  static bool answers_list_dir(PhoneClient& phone) {
    phone.send(Json{{"t", "list_dir"}, {"path", "/"}});
    return phone.next_tagged("dir_listing", 20s).has_value();
  }

  test_support::TempDir home_;
  test_support::ScopedEnv home_env_{"HOME", home_.path().string()};
  test_support::ScopedEnv no_profile_{"USERPROFILE", nullptr};
  test_support::ScopedEnv sessions_env_{"QUILLVANE_DM_SESSIONS_DIR", sessions_dir().string()};
  PhoneThread phones_;
  // Before the relay, whose threads add to them until it is gone.
  std::mutex mutex_;
  std::vector<std::string> replies_;
  std::unique_ptr<StandinRelay> relay_;
  std::unique_ptr<RelayRun> run_;
};

// A seam: a lock held from the test's thread, which what is held awaits
// (a listing takes the live sessions' lock first).
class HeldLock {
 public:
  explicit HeldLock(async::AsyncMutex& mutex) : mutex_(mutex), guard_(mutex.lock_blocking()) {}
  // Something waits at the seam.
  bool wait_held() const { return eventually([&] { return mutex_.has_waiters(); }); }
  void release() { guard_.unlock(); }

 private:
  async::AsyncMutex& mutex_;
  async::AsyncMutex::Guard guard_;
};

// The relay's GET /sessions over thousands of stored sessions waits at its
// seam; meanwhile a phone's `list_dir` is answered. Once let go, the list
// is the route's body, written as the relay's reply always was.
TEST_F(RelayManagement, APhoneIsAnsweredWhileTheRelaysSessionListWaits) {
  write_many_stored();
  const Device device = pair_device();
  start_relay();
  ASSERT_NO_FATAL_FAILURE(start_run());
  auto phone = plain_phone(device);

  HeldLock hold(run_->sessions().live_sessions->mutex);
  rest_request("r-list", "GET", "/sessions", device.credential);
  ASSERT_TRUE(hold.wait_held());
  EXPECT_TRUE(answers_list_dir(*phone)) << "the phone waited for the relay's listing";
  EXPECT_TRUE(replies_to("r-list").empty());

  hold.release();
  const auto reply = wait_reply("r-list");
  ASSERT_TRUE(reply);
  const std::string expected = route_list_reply("r-list");
  EXPECT_EQ(reply->size(), expected.size());
  EXPECT_TRUE(*reply == expected) << "the reply is not the route's list as the relay wrote it";
  EXPECT_EQ(Json::parse(*reply)["payload"]["body"].size(), static_cast<std::size_t>(kStoredSessions));
  EXPECT_EQ(replies_to("r-list").size(), 1u);
}

// The same through a phone's sealed channel: its sealed `rest_request` for
// the list waits at the seam, another phone's `list_dir` is answered, and
// the opened reply is the route's list in the phone's `rest_response`.
TEST_F(RelayManagement, APhoneIsAnsweredWhileAnotherPhonesSealedSessionListWaits) {
  write_many_stored();
  auto identity = e2ee::mint_e2ee_identity(data_dir() / "e2ee_identity.json");
  ASSERT_TRUE(identity);
  const Device plain = pair_device();
  const Device sealed = pair_device(true);
  start_relay();
  ASSERT_NO_FATAL_FAILURE(start_run());
  auto phone = plain_phone(plain);

  HeldLock hold(run_->sessions().live_sessions->mutex);
  const auto out_file = home_.path() / "reply.json";
  auto sealed_run = std::async(std::launch::async, [&] {
    return test_support::run_node_script(
        "tests/phone/relay_rest_phone.mjs",
        {relay_->phone_url(kDaemonId), sealed.device_id, sealed.credential,
         core::base64url_encode(sealed.key->secret.view()), core::base64url_encode(identity->public_key), "GET",
         "/sessions", out_file.string()},
        {}, std::chrono::seconds(180));
  });
  ASSERT_TRUE(hold.wait_held());
  EXPECT_TRUE(answers_list_dir(*phone)) << "the phone waited for the other phone's listing";
  EXPECT_FALSE(std::filesystem::exists(out_file));

  hold.release();
  auto ran = sealed_run.get();
  ASSERT_TRUE(ran);
  ASSERT_TRUE(ran->status.success()) << ran->out << ran->err;
  std::string opened;
  {
    std::ifstream in(out_file, std::ios::binary);
    opened.assign(std::istreambuf_iterator<char>(in), {});
  }
  protocol::RestResponse listed = run_->block_on(router::list_sessions(run_->sessions()));
  const std::string expected = json::dump(protocol::serialize_daemon_to_client(
      protocol::to_client::RestResponse{.id = "q-1", .status = 200, .body = std::move(listed.body)}));
  EXPECT_EQ(opened.size(), expected.size());
  EXPECT_TRUE(opened == expected) << "the reply is not the route's list as the phone's message wrote it";
}

// The seam of a start over a live id: once armed, the launch of "s-over"
// about to leave the live sessions waits for the gate.
struct LeaveGate {
  std::atomic<bool> armed{false};
  async::AsyncMutex gate;
};
async::Task<void> pass(std::shared_ptr<LeaveGate> leave, std::string id) {
  if (id == "s-over" && leave->armed.exchange(false)) co_await leave->gate.lock();
}

// A start over a live session's id waits for the replaced agent to go,
// held as its launch leaves; meanwhile a phone's `list_dir` is answered.
// Then the start is answered as the route answers it.
TEST_F(RelayManagement, APhoneIsAnsweredWhileAStartOverALiveIdWaitsForTheReplacedAgent) {
  test_support::TempDir project;
  const auto pid_file = home_.path() / "agent.pid";
  test_support::ScopedEnv agent{"QUILLVANE_DM_ACP_COMMAND",
                                std::string("node '") + QV_SOURCE_DIR + "/tests/agents/session_agent.mjs'"};
  test_support::ScopedEnv pid{"QV_PID_FILE", pid_file.string()};
  const Device device = pair_device();
  start_relay();
  ASSERT_NO_FATAL_FAILURE(start_run());
  // Set before any session runs: nothing reads it yet. Shared with the hook,
  // which the run's last drain still calls.
  auto leave = std::make_shared<LeaveGate>();
  run_->sessions().test_hooks.launch_leaving = [leave](std::string id) { return pass(leave, std::move(id)); };
  auto phone = plain_phone(device);

  const Json start{{"agent_id", "test-agent"}, {"cwd", project.path().string()}, {"session_id", "s-over"}};
  rest_request("r-start-1", "POST", "/sessions", device.credential, start);
  auto first = wait_reply("r-start-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(Json::parse(*first)["payload"]["status"], 200) << *first;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));

  HeldLock hold(leave->gate);
  leave->armed = true;
  rest_request("r-start-2", "POST", "/sessions", device.credential, start);
  ASSERT_TRUE(hold.wait_held()) << "the replaced launch never left";
  EXPECT_TRUE(answers_list_dir(*phone)) << "the phone waited for the start over the live id";
  EXPECT_TRUE(replies_to("r-start-2").empty());

  hold.release();
  auto second = wait_reply("r-start-2");
  ASSERT_TRUE(second);
  const Json reply = Json::parse(*second);
  EXPECT_EQ(reply["payload"]["status"], 200) << *second;
  const Json& body = reply["payload"]["body"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "session_id", "session"}));
  EXPECT_EQ(body["t"], "session_started");
  EXPECT_EQ(body["session_id"], "s-over");
  EXPECT_EQ(body["session"]["id"], "s-over");
  EXPECT_EQ(replies_to("r-start-2").size(), 1u);
}

// A flood of requests while the first ones wait: as many as the bound run,
// every one more is refused at once with 503, and a phone is still
// answered. Once let go, each request has had exactly one reply.
TEST_F(RelayManagement, AFloodOfRequestsIsBoundedAndEachIsAnsweredOnce) {
  constexpr int kRequests = 40;
  constexpr int kRunning = static_cast<int>(kManagementTasks);
  const Device device = pair_device();
  start_relay();
  ASSERT_NO_FATAL_FAILURE(start_run());
  auto phone = plain_phone(device);

  HeldLock hold(run_->sessions().live_sessions->mutex);
  for (int i = 0; i < kRequests; ++i) rest_request("r-" + std::to_string(i), "GET", "/sessions", device.credential);
  const auto count_busy = [&] {
    int busy = 0;
    for (int i = 0; i < kRequests; ++i) {
      for (const std::string& text : replies_to("r-" + std::to_string(i))) {
        busy += Json::parse(text)["payload"]["status"] == 503;
      }
    }
    return busy;
  };
  ASSERT_TRUE(eventually([&] { return count_busy() == kRequests - kRunning; })) << count_busy();
  for (int i = kRunning; i < kRequests; ++i) {
    const auto got = replies_to("r-" + std::to_string(i));
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(Json::parse(got[0])["payload"],
              (Json{{"status", 503},
                    {"body",
                     {{"error", "busy"},
                      {"message", std::to_string(kRunning) +
                                      " management requests are running; send it again once one is answered"}}}}));
  }
  for (int i = 0; i < kRunning; ++i) EXPECT_TRUE(replies_to("r-" + std::to_string(i)).empty()) << i;
  EXPECT_TRUE(answers_list_dir(*phone)) << "the phone waited for the flood";

  hold.release();
  const std::string expected = route_list_reply("r-0");
  for (int i = 0; i < kRunning; ++i) {
    const std::string id = "r-" + std::to_string(i);
    auto reply = wait_reply(id);
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ(Json::parse(*reply)["payload"]["status"], 200) << id;
  }
  EXPECT_EQ(*wait_reply("r-0"), expected);
  // Asked again once those have ended, the bound has room.
  ASSERT_TRUE(wait_idle(run_->management()));
  rest_request("r-after", "GET", "/sessions", device.credential);
  auto after = wait_reply("r-after");
  ASSERT_TRUE(after);
  EXPECT_EQ(Json::parse(*after)["payload"]["status"], 200);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(replies_to("r-" + std::to_string(i)).size(), 1u) << i;
}

}  // namespace
}  // namespace qv::relay::management
