// A device's management requests through the relay, in its order: the
// relay's REST requests and a phone's sealed ones (the Node test phone) are
// carried out one at a time in the order the device sent them, whichever of
// its connections sent them, while other devices' are answered; a burst of
// an ordinary app's size is all answered; what a phone sent is carried out
// though it leaves before; a device that keeps its own queue full is the
// only one refused; and a request left running across a relay reconnect
// hands its reply to no one on the new link. Orderings are held at seams: a
// delete waits with its session ended and its record still there, the
// listing's lock is held from the test's thread, and a git stand-in holds
// the probe of a new session's folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "relay/relay_management_fixture.h"
#include "support/delete_seam.h"
#include "support/real_git.h"

namespace qv::relay::management {
namespace {

using test_support::DeleteSeam;
using test_support::pass_delete;

// git as the daemon runs it, whose probe of a folder ("rev-parse") waits,
// every one of them, while the gate is closed; each waiting run leaves a
// file in the gate's folder.
class GitGate {
 public:
  GitGate() {
    std::ofstream(dir_.path() / "git") << "#!/bin/sh\n"
                                          "for arg in \"$@\"; do\n"
                                          "  if [ \"$arg\" = rev-parse ]; then\n"
                                          "    if [ -e \"$QV_GIT_GATE/closed\" ]; then\n"
                                          "      : > \"$QV_GIT_GATE/held-$$\"\n"
                                          "      while [ -e \"$QV_GIT_GATE/closed\" ]; do sleep 0.02; done\n"
                                          "    fi\n"
                                          "    break\n"
                                          "  fi\n"
                                          "done\n"
                                          "exec '"
                                       << test_support::real_git() << "' \"$@\"\n";
    ::chmod((dir_.path() / "git").c_str(), 0755);
  }
  void close() const { std::ofstream(dir_.path() / "closed") << ""; }
  void open() const { std::filesystem::remove(dir_.path() / "closed"); }
  int held() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      n += entry.path().filename().string().starts_with("held-");
    }
    return n;
  }
  std::string path_entry() const { return dir_.path().string() + ":" + std::getenv("PATH"); }
  std::string folder() const { return dir_.path().string(); }

 private:
  test_support::TempDir dir_;
};

class RelayManagementOrder : public RelayManagement {
 protected:
  // The run, with the delete's seam in place before any request.
  void start_run_with_seam() {
    start_run();
    run_->sessions().test_hooks.record_deleting = [seam = seam_](std::string id) {
      return pass_delete(seam, std::move(id));
    };
  }
  // `stored` stored sessions, the daemon's identity, a plain device and an
  // enrolled one, then the run with the seam in place.
  struct Devices {
    Device plain;
    Device sealed;
  };
  Devices start_with_devices(int stored) {
    for (int i = 0; i < stored; ++i) write_stored(description(i, home_.path().string()));
    auto identity = e2ee::mint_e2ee_identity(data_dir() / "e2ee_identity.json");
    EXPECT_TRUE(identity);
    if (identity) daemon_public_ = core::base64url_encode(identity->public_key);
    Devices devices{.plain = pair_device(), .sealed = pair_device(true)};
    start_relay();
    start_run_with_seam();
    return devices;
  }
  // The next delete of `id` waits at the seam until the lock goes.
  std::unique_ptr<HeldLock> hold_delete(const std::string& id) {
    auto hold = std::make_unique<HeldLock>(seam_->gate);
    std::lock_guard lock(seam_->mutex);
    seam_->armed = id;
    return hold;
  }

  void rest(const std::string& id, const std::string& credential, const Json& request) {
    Json payload = request;
    payload["credential"] = credential;
    relay_->inject_envelope(Json{{"id", id}, {"type", "rest_request"}, {"payload", payload}});
  }
  Json reply_payload(const std::string& id) {
    auto reply = wait_reply(id);
    EXPECT_TRUE(reply) << id;
    return reply ? Json::parse(*reply)["payload"] : Json();
  }

  std::shared_ptr<DeleteSeam> seam_ = std::make_shared<DeleteSeam>();
  std::string daemon_public_;
};

// The ids a listing's body names.
std::vector<std::string> listed_ids(const Json& body) {
  std::vector<std::string> ids;
  if (!body.is_array()) return ids;
  for (const Json& session : body) ids.push_back(session.value("id", ""));
  return ids;
}

// An app that ends a stored session (a delete, or a cancel that does not
// keep it) and right behind it, without awaiting the answer, lists the
// sessions: through the relay's REST and through a phone's sealed channel.
// The end is held at its seam, its record still there, and the listing's
// lock is held; then the list is sent. It waits for the end (or, carried
// out beside it, would wait at the listing's lock). Let go, the end is
// answered and the list never names the ended session.
TEST_F(RelayManagementOrder, AListSentRightBehindAnEndNeverNamesTheEndedSession) {
  struct Case {
    std::string name;
    bool sealed;
    std::string method;
    std::string suffix;
    std::optional<Json> body;
  };
  const std::vector<Case> cases = {
      {"REST delete", false, "DELETE", "", std::nullopt},
      {"REST cancel, not kept", false, "POST", "/cancel", Json{{"persist", false}}},
      {"sealed delete", true, "DELETE", "", std::nullopt},
      {"sealed cancel, not kept", true, "POST", "/cancel", Json{{"persist", false}}},
  };
  const auto [plain, sealed] = start_with_devices(static_cast<int>(cases.size()));

  for (int i = 0; i < static_cast<int>(cases.size()); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "stored-" + std::to_string(i);
    Json end{{"method", c.method}, {"path", "/sessions/" + id + c.suffix}};
    if (c.body) end["body"] = *c.body;
    const Json list{{"method", "GET"}, {"path", "/sessions"}};

    auto hold = hold_delete(id);
    std::future<Json> sealed_replies;
    const std::string end_id = "r-end-" + std::to_string(i);
    const std::string list_id = "r-list-" + std::to_string(i);
    const auto go = home_.path() / ("list-" + std::to_string(i));
    if (c.sealed) {
      Json behind = list;
      behind["after"] = go.string();
      sealed_replies =
          sealed_requests(sealed, daemon_public_, Json::array({end, behind}));
    } else {
      rest(end_id, plain.credential, end);
    }
    ASSERT_TRUE(hold->wait_held()) << "the end never reached its seam";
    {
      HeldLock listing(run_->sessions().live_sessions->mutex);
      if (c.sealed) {
        std::ofstream(go) << "";
      } else {
        rest(list_id, plain.credential, list);
      }
      // Behind the end in the device's queue, or in the phone's line; or,
      // carried out beside the end, at the listing's lock.
      ASSERT_TRUE(eventually([&] {
        return run_->management().waiting() == 1 || run_->lines().held() == 1 ||
               run_->sessions().live_sessions->mutex.has_waiters();
      })) << "the list was never read";
      listing.release();
    }
    hold->release();

    Json end_reply;
    Json list_reply;
    if (c.sealed) {
      const Json replies = sealed_replies.get();
      ASSERT_EQ(replies.size(), 2u) << replies.dump();
      for (const Json& reply : replies) (reply["id"] == "q-0" ? end_reply : list_reply) = reply;
    } else {
      end_reply = reply_payload(end_id);
      list_reply = reply_payload(list_id);
    }
    EXPECT_EQ(end_reply["status"], 200) << end_reply.dump();
    EXPECT_EQ(end_reply["body"], (Json{{"ok", true}, {"session_id", id}}));
    ASSERT_EQ(list_reply["status"], 200);
    const auto ids = listed_ids(list_reply["body"]);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << "the list sent after the end names the ended session";
    EXPECT_EQ(ids.size(), cases.size() - 1 - i);
  }
  ASSERT_TRUE(wait_idle(run_->management()));
}

// A phone sends a delete, held at its seam, and two requests behind it (a
// list and another delete), then leaves: what it sent is carried out, in
// its order, once the first delete ends; only the answers go nowhere.
TEST_F(RelayManagementOrder, WhatALeavingPhoneSentIsCarriedOut) {
  const Device sealed = start_with_devices(2).sealed;

  auto hold = hold_delete("stored-0");
  const auto behind = home_.path() / "behind";
  const auto leave = home_.path() / "leave";
  const Json requests = Json::array({Json{{"method", "DELETE"}, {"path", "/sessions/stored-0"}},
                                     Json{{"method", "GET"}, {"path", "/sessions"}, {"after", behind.string()}},
                                     Json{{"method", "DELETE"}, {"path", "/sessions/stored-1"}}});
  auto left = sealed_requests(sealed, daemon_public_, requests, leave);
  ASSERT_TRUE(hold->wait_held());
  std::ofstream(behind) << "";
  ASSERT_TRUE(eventually([&] { return run_->lines().held() == 2; })) << "the requests behind the delete never came";
  std::ofstream(leave) << "";
  left.get();
  ASSERT_TRUE(relay_->wait_phones_ended(1));
  // Its end behind them.
  ASSERT_TRUE(eventually([&] { return run_->lines().held() == 3; })) << "the phone's end never reached its line";

  hold->release();
  ASSERT_TRUE(eventually([&] { return run_->lines().lines() == 0; }));
  ASSERT_TRUE(wait_idle(run_->management()));
  EXPECT_FALSE(std::filesystem::exists(sessions_dir() / "meta-stored-0.json"));
  EXPECT_FALSE(std::filesystem::exists(sessions_dir() / "meta-stored-1.json"))
      << "a request the phone sent before it left was not carried out";
}

// Two connections of one enrolled device: the first's delete is held at
// its seam, then the second lists the sessions, with the listing's lock
// held. The list waits in the device's queue behind the delete (carried out
// beside it, it would wait at the listing's lock, and name the session let
// go). Let go, the list never names the deleted session.
TEST_F(RelayManagementOrder, TwoConnectionsOfOneDeviceKeepItsOrder) {
  const Device device = start_with_devices(2).sealed;
  const std::string& daemon_public = daemon_public_;

  auto hold = hold_delete("stored-0");
  const Json end = Json::array({Json{{"method", "DELETE"}, {"path", "/sessions/stored-0"}}});
  auto first = sealed_requests(device, daemon_public, end);
  ASSERT_TRUE(hold->wait_held());
  std::future<Json> second;
  {
    HeldLock listing(run_->sessions().live_sessions->mutex);
    second = sealed_requests(device, daemon_public, Json::array({Json{{"method", "GET"}, {"path", "/sessions"}}}));
    ASSERT_TRUE(eventually([&] {
      return run_->management().waiting() == 1 || run_->sessions().live_sessions->mutex.has_waiters();
    })) << "the second connection's list was never read";
    listing.release();
  }
  hold->release();
  const Json deleted = first.get();
  const Json listed = second.get();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["status"], 200);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(listed[0]["status"], 200);
  EXPECT_EQ(listed_ids(listed[0]["body"]), (std::vector<std::string>{"stored-1"}))
      << "the second connection's list was carried out beside the first's delete";
}

// An ordinary app's burst: 64 small requests of one device at once, the
// first held (the listing's lock), through the relay's REST and through a
// phone's sealed channel. Each is answered 200, in the order sent.
TEST_F(RelayManagementOrder, ABurstOfAnAppsRequestsIsAllAnsweredInOrder) {
  constexpr int kBurst = 64;
  const auto [plain, sealed] = start_with_devices(20);
  // A screen's worth of requests, again and again.
  const std::vector<Json> screen = {
      Json{{"method", "GET"}, {"path", "/sessions"}},
      Json{{"method", "GET"}, {"path", "/agents"}},
      Json{{"method", "GET"}, {"path", "/version"}},
      Json{{"method", "GET"}, {"path", "/launch-prefs"}, {"query", {{"agent_id", "test-agent"}}}},
      Json{{"method", "GET"}, {"path", "/recent-project-launches"}},
      Json{{"method", "GET"}, {"path", "/dir"}, {"query", {{"path", home_.path().string()}}}},
  };
  Json burst = Json::array();
  for (int i = 0; i < kBurst; ++i) burst.push_back(screen[i % screen.size()]);

  {
    HeldLock listing(run_->sessions().live_sessions->mutex);
    for (int i = 0; i < kBurst; ++i) rest("r-" + std::to_string(i), plain.credential, burst[i]);
    ASSERT_TRUE(listing.wait_held());
    // Each is waiting or answered (refused) by now.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex_);
      return run_->management().waiting() + 1 + replies_.size() == kBurst;
    })) << "the burst never reached the device's queue";
    listing.release();
  }
  std::vector<std::string> order;
  for (int i = 0; i < kBurst; ++i) {
    const std::string id = "r-" + std::to_string(i);
    const Json reply = reply_payload(id);
    EXPECT_EQ(reply["status"], 200) << id << " " << reply.dump();
  }
  {
    std::lock_guard lock(mutex_);
    for (const std::string& text : replies_) order.push_back(Json::parse(text)["id"].get<std::string>());
  }
  std::vector<std::string> sent;
  for (int i = 0; i < kBurst; ++i) sent.push_back("r-" + std::to_string(i));
  EXPECT_EQ(order, sent) << "the relay's requests were answered out of order";

  Json replies;
  {
    HeldLock listing(run_->sessions().live_sessions->mutex);
    auto phone = sealed_requests(sealed, daemon_public_, burst);
    ASSERT_TRUE(listing.wait_held());
    ASSERT_TRUE(eventually([&] { return run_->lines().held() == kBurst - 1; }))
        << "the burst never reached the phone's line";
    listing.release();
    replies = phone.get();
  }
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(replies[i]["id"], "q-" + std::to_string(i)) << "the phone's requests were answered out of order";
    EXPECT_EQ(replies[i]["status"], 200) << replies[i].dump();
  }
}

// Phone A keeps its queue full of new sessions whose folder probe git
// holds: the first runs, seven wait, one more is refused at once with its
// own 503. Phone B meanwhile lists the sessions, a folder and the agents
// through the relay's REST, and phone C through its sealed channel, each
// answered, never "busy". Let go, each of A's starts is answered.
TEST_F(RelayManagementOrder, ADeviceKeepingItsQueueFullGetsNoOtherDeviceRefused) {
  test_support::TempDir project;
  const GitGate git;
  test_support::ScopedEnv path{"PATH", git.path_entry()};
  test_support::ScopedEnv gate{"QV_GIT_GATE", git.folder()};
  test_support::ScopedEnv agent{"QUILLVANE_DM_ACP_COMMAND",
                                std::string("node '") + QV_SOURCE_DIR + "/tests/agents/session_agent.mjs'"};
  const Device a = pair_device();
  const Device b = pair_device();
  auto identity = e2ee::mint_e2ee_identity(data_dir() / "e2ee_identity.json");
  ASSERT_TRUE(identity);
  const Device c = pair_device(true);
  start_relay();
  const int queue = 8;
  run_options_.management_limits.device_requests = queue;
  ASSERT_NO_FATAL_FAILURE(start_run_with_seam());

  git.close();
  const Json start{{"method", "POST"},
                   {"path", "/sessions"},
                   {"body", {{"agent_id", "test-agent"}, {"cwd", project.path().string()}}}};
  for (int i = 0; i < queue; ++i) rest("r-a" + std::to_string(i), a.credential, start);
  rest("r-a-over", a.credential, start);
  ASSERT_TRUE(eventually([&] { return git.held() >= 1; })) << "no probe reached git";
  const Json over = reply_payload("r-a-over");
  EXPECT_EQ(over, (Json{{"status", 503},
                        {"body",
                         {{"error", "busy"},
                          {"message", "this device has " + std::to_string(queue) +
                                          " management requests waiting or running; send it again once one is "
                                          "answered"}}}}));
  EXPECT_EQ(run_->management().waiting(), static_cast<std::size_t>(queue - 1));

  const std::vector<Json> asked = {
      Json{{"method", "GET"}, {"path", "/sessions"}},
      Json{{"method", "GET"}, {"path", "/dir"}, {"query", {{"path", project.path().string()}}}},
      Json{{"method", "GET"}, {"path", "/agents"}},
  };
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const std::string id = "r-b" + std::to_string(round) + "-" + std::to_string(i);
      rest(id, b.credential, asked[i]);
      const Json reply = reply_payload(id);
      EXPECT_EQ(reply["status"], 200) << asked[i].dump() << " " << reply.dump();
    }
  }
  // Phone C, end-to-end encrypted, asks the same at once over its channel.
  const Json sealed_replies =
      sealed_requests(c, core::base64url_encode(identity->public_key), Json(asked)).get();
  ASSERT_EQ(sealed_replies.size(), asked.size());
  for (const Json& reply : sealed_replies) EXPECT_EQ(reply["status"], 200) << reply.dump();
  EXPECT_EQ(git.held(), 1) << "two of A's starts ran at once";
  EXPECT_TRUE(replies_to("r-a0").empty());

  git.open();
  for (int i = 0; i < queue; ++i) {
    const Json reply = reply_payload("r-a" + std::to_string(i));
    EXPECT_NE(reply["status"], 503) << i << " " << reply.dump();
  }
  ASSERT_TRUE(wait_idle(run_->management()));
  EXPECT_EQ(replies_to("r-a-over").size(), 1u);
}

// A delete is held at its seam while the relay's connection is reset and
// the daemon connects again; the relay gives the delete's request id to a
// new request of the same device, a list. Let go, the delete's reply goes
// nowhere (its link is gone, and its id names another request now); the
// list, carried out after the delete, is the one reply to the id and does
// not name the deleted session.
TEST_F(RelayManagementOrder, AReplyOfAForgottenLinkIsNotSentOnTheNext) {
  write_stored(description(0, home_.path().string()));
  write_stored(description(1, home_.path().string()));
  const Device device = pair_device();
  start_relay();
  ASSERT_NO_FATAL_FAILURE(start_run_with_seam());

  auto hold = hold_delete("stored-0");
  rest("r-1", device.credential, Json{{"method", "DELETE"}, {"path", "/sessions/stored-0"}});
  ASSERT_TRUE(hold->wait_held());

  relay_->reset_daemons();
  run_->allow_reconnect();
  ASSERT_TRUE(relay_->wait_daemon_connections(2));
  ASSERT_TRUE(relay_->wait_open_daemons(1));
  rest("r-1", device.credential, Json{{"method", "GET"}, {"path", "/sessions"}});
  ASSERT_TRUE(eventually([&] { return run_->management().waiting() == 1; }))
      << "the list did not wait for the delete";
  EXPECT_TRUE(replies_to("r-1").empty());

  hold->release();
  ASSERT_TRUE(wait_reply("r-1"));
  ASSERT_TRUE(wait_idle(run_->management()));
  const auto replies = replies_to("r-1");
  ASSERT_EQ(replies.size(), 1u) << "a reply of the forgotten link went out on the next: " << replies.front();
  const Json payload = Json::parse(replies[0])["payload"];
  EXPECT_EQ(payload["status"], 200);
  EXPECT_EQ(listed_ids(payload["body"]), (std::vector<std::string>{"stored-1"})) << payload.dump();
}

}  // namespace
}  // namespace qv::relay::management
