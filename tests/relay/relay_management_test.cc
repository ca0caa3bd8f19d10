// Management requests through the relay, with the daemon's own handler,
// router and sessions behind it, against the stand-in relay: each runs off
// the link, so while one waits (the list of thousands of stored sessions, a
// start over a live session's id) another phone is answered; the replies
// are those the route gives, and a device's flood of them is bounded.
// What waits is held at a seam: the live sessions' lock a listing takes
// first, or a replaced launch about to leave.
#include "relay/relay_management_fixture.h"

namespace qv::relay::management {
namespace {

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
  protocol::RestResponse listed = run_->block_on(router::list_sessions(run_->sessions(), async::Share::daemon()));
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

// A device's flood of requests while its first waits: as many as its
// queue's bound are taken, every one more is refused at once with 503, and
// a phone is still answered. Once let go, each request has had exactly one
// reply.
TEST_F(RelayManagement, AFloodOfRequestsIsBoundedAndEachIsAnsweredOnce) {
  constexpr int kRequests = 40;
  constexpr int kRunning = 8;
  run_options_.management_limits.device_requests = kRunning;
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
                      {"message", "this device has " + std::to_string(kRunning) +
                                      " management requests waiting or running; send it again once one is "
                                      "answered"}}}}));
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
