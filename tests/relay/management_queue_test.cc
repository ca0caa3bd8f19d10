// The management requests' device queues, with a stand-in router whose
// requests can be held at a gate: one device's requests are carried out one
// at a time in the order sent while other devices' run, each in its
// device's share of the blocking pool; each bound refuses at its edge only
// the device that filled it; a relay link that ends hands on no reply but
// takes no request back; a request carried out in place completes once
// answered; and a device whose requests never wait gives way between them.
#include "relay/management_tasks.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "async/mutex.h"
#include "json/writer.h"
#include "relay/relay_fixtures.h"

namespace qv::relay {
namespace {

using namespace testing;

class ManagementQueue : public ::testing::Test {
 protected:
  // What the stand-in router saw of one request.
  struct Seen {
    std::string path;
    std::string device;
    bool alone = true;  // no other request of its device ran meanwhile
    std::string share;  // whose share of the blocking pool it was given
  };

  std::shared_ptr<ManagementTasks> make(ManagementLimits limits = {}) {
    return std::make_shared<ManagementTasks>(
        [this](async::Share share, protocol::RestRequest request) {
          return route(std::move(share), std::move(request));
        },
        tap.shared, limits);
  }

  // The request's path names its device first: "/a/1" is device "a"'s.
  async::Task<protocol::WrittenRestResponse> route(async::Share share, protocol::RestRequest request) {
    const std::string device = request.path.substr(1, request.path.find('/', 1) - 1);
    std::shared_ptr<async::AsyncMutex> gate;
    {
      std::lock_guard lock(mutex_);
      const bool alone = ++running_[device] == 1;
      seen_.push_back({request.path, device, alone, share.owner});
      if (auto found = gates_.find(request.path); found != gates_.end()) gate = found->second;
    }
    note(request.path);
    if (gate) co_await gate->lock();
    std::function<void()> after;
    {
      std::lock_guard lock(mutex_);
      --running_[device];
      if (auto found = after_.find(request.path); found != after_.end()) after = found->second;
    }
    if (after) after();
    co_return protocol::written_rest_response({200, json::Json{{"path", request.path}}});
  }

  // Held at its gate until the guard goes.
  async::AsyncMutex::Guard hold(const std::string& path) {
    auto gate = std::make_shared<async::AsyncMutex>();
    auto guard = gate->lock_blocking();
    std::lock_guard lock(mutex_);
    gates_[path] = gate;
    return guard;
  }

  static protocol::RestRequest request_for(const std::string& path, std::optional<json::Json> body = std::nullopt) {
    return {.method = "GET", .path = path, .query = {}, .body = std::move(body), .credential = {}};
  }
  ManagementAnswer answer_for(const std::string& path) {
    return [this, path](outbound::RelayOutbound&, protocol::WrittenRestResponse reply) {
      std::string text = "{";
      protocol::append_rest_response_members(text, reply);
      text += "}";
      std::lock_guard lock(mutex_);
      replies_[path].push_back(Json::parse(text));
    };
  }
  static outbound::Sender from(const std::string& device) {
    return {.connection = {"c-" + device, 1}, .device = device, .sent = 0};
  }

  void send(ManagementTasks& tasks, const std::string& device, const std::string& path,
            std::optional<json::Json> body = std::nullopt) {
    runtime.block_on(tasks.start(from(device), request_for(path, std::move(body)), answer_for(path)));
  }

  std::vector<Json> replies(const std::string& path) {
    std::lock_guard lock(mutex_);
    return replies_[path];
  }
  std::optional<Json> wait_reply(const std::string& path) {
    std::optional<Json> got;
    eventually([&] {
      auto all = replies(path);
      if (!all.empty()) got = all.front();
      return got.has_value();
    });
    return got;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Carries `path` out in place and notes how many replies it had then.
  async::Task<void> carried(std::shared_ptr<ManagementTasks> tasks, std::string path) {
    // Named before the co_await: g++ 12 mis-destroys a temporary built in
    // the full expression that awaits.
    const outbound::Sender sender = from("a");
    protocol::RestRequest request = request_for(path);
    ManagementAnswer answer = answer_for(path);
    co_await tasks->carry_out(sender, std::move(request), std::move(answer));
    note("carried out " + path + " answered " + std::to_string(replies(path).size()));
  }
  void note(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool reached(const std::string& path) {
    for (const Seen& s : seen()) {
      if (s.path == path) return true;
    }
    return false;
  }
  // The paths the router saw, in order, of one device.
  std::vector<std::string> order_of(const std::string& device) {
    std::vector<std::string> out;
    for (const Seen& s : seen()) {
      if (s.device == device) out.push_back(s.path);
    }
    return out;
  }

  async::Runtime runtime;
  SinkTap tap;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<async::AsyncMutex>> gates_;
  std::map<std::string, int> running_;
  std::vector<Seen> seen_;
  std::map<std::string, std::vector<Json>> replies_;
  std::vector<std::string> events_;
  // Run as the request of that path ends (set before any request).
  std::map<std::string, std::function<void()>> after_;
};

// Device "a"'s first request is held: its next ones wait, untouched, while
// device "b"'s run and are answered. Let go, "a"'s run one at a time in the
// order sent, each answered once.
TEST_F(ManagementQueue, ADevicesRequestsRunOneAtATimeInOrderWhileAnothersRun) {
  auto tasks = make();
  auto held = hold("/a/1");
  send(*tasks, "a", "/a/1");
  ASSERT_TRUE(eventually([&] { return reached("/a/1"); }));
  for (const char* path : {"/a/2", "/a/3", "/a/4"}) send(*tasks, "a", path);
  EXPECT_EQ(tasks->waiting(), 3u);
  for (const char* path : {"/b/1", "/b/2"}) send(*tasks, "b", path);
  ASSERT_TRUE(wait_reply("/b/2"));
  EXPECT_EQ(order_of("b"), (std::vector<std::string>{"/b/1", "/b/2"}));
  EXPECT_EQ(order_of("a"), (std::vector<std::string>{"/a/1"})) << "a request ran before the one sent earlier ended";
  EXPECT_TRUE(replies("/a/1").empty());

  held.unlock();
  ASSERT_TRUE(wait_idle(*tasks));
  EXPECT_EQ(order_of("a"), (std::vector<std::string>{"/a/1", "/a/2", "/a/3", "/a/4"}));
  for (const Seen& s : seen()) EXPECT_TRUE(s.alone) << s.path << " ran beside another request of its device";
  for (const char* path : {"/a/1", "/a/2", "/a/3", "/a/4", "/b/1", "/b/2"}) {
    ASSERT_EQ(replies(path).size(), 1u) << path;
    EXPECT_EQ(replies(path)[0]["status"], 200) << path;
  }
  EXPECT_EQ(tasks->devices(), 0u);
  EXPECT_EQ(tasks->waiting(), 0u);
}

// Each bound at its edge, with device "a" holding its first request: what
// fits waits, one more is refused at once with 503 "busy" and why, and
// another device is not refused for it (nor a device with nothing
// running, whatever waits in all).
TEST_F(ManagementQueue, EachBoundRefusesOnlyTheDeviceThatFilledIt) {
  const json::Json body = json::Json{{"text", std::string(89, 'x')}};
  // "GET", "/a/N" and a body of 100 bytes as written.
  constexpr std::size_t kRequestBytes = 3 + 4 + 100;
  ASSERT_EQ(json::dump(body).size(), 100u);
  struct Case {
    std::string name;
    ManagementLimits limits;
    int fits;  // of "a"'s requests behind its first
    std::string message;
    // A second device, "b", fills part of what waits in all first.
    int others_waiting = 0;
  };
  const std::vector<Case> cases = {
      {"device requests", {.device_requests = 4}, 3,
       "this device has 4 management requests waiting or running; send it again once one is answered"},
      {"device bytes", {.device_bytes = 5 * kRequestBytes}, 5,
       "this device's waiting management requests would pass 535 bytes; send it again once one is answered"},
      {"waiting in all", {.waiting_requests = 6}, 4,
       "the daemon has 6 management requests of 642 bytes waiting, at most 6 of 67108864; send it again once one "
       "is answered",
       2},
      {"bytes waiting in all", {.waiting_bytes = 6 * kRequestBytes}, 4,
       "the daemon has 6 management requests of 642 bytes waiting, at most 4096 of 642; send it again once one is "
       "answered",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tasks = make(c.limits);
    const std::string run = "/" + c.name;
    auto held_a = hold("/a/0" + run);
    auto held_b = hold("/b/0" + run);
    send(*tasks, "a", "/a/0" + run);
    send(*tasks, "b", "/b/0" + run);
    for (int i = 1; i <= c.others_waiting; ++i) send(*tasks, "b", "/b/" + std::to_string(i), body);
    for (int i = 1; i <= c.fits; ++i) send(*tasks, "a", "/a/" + std::to_string(i), body);
    for (int i = 1; i <= c.fits; ++i) EXPECT_TRUE(replies("/a/" + std::to_string(i)).empty()) << i;

    send(*tasks, "a", "/a/over", body);
    auto refused = replies("/a/over");
    ASSERT_EQ(refused.size(), 1u) << "answered at once";
    EXPECT_EQ(refused[0], (Json{{"status", 503}, {"body", {{"error", "busy"}, {"message", c.message}}}}));
    // A device with nothing running runs at once.
    send(*tasks, "c", "/c/1" + run, body);
    auto c_reply = wait_reply("/c/1" + run);
    ASSERT_TRUE(c_reply);
    EXPECT_EQ((*c_reply)["status"], 200);

    held_a.unlock();
    held_b.unlock();
    ASSERT_TRUE(wait_idle(*tasks));
    for (int i = 1; i <= c.fits; ++i) {
      const auto got = replies("/a/" + std::to_string(i));
      ASSERT_EQ(got.size(), 1u) << i;
      EXPECT_EQ(got[0]["status"], 200) << i;
    }
    EXPECT_EQ(replies("/a/over").size(), 1u);
    std::lock_guard lock(mutex_);
    replies_.clear();
  }
}

// The relay link ends while device "a"'s first request runs and its
// second waits: neither reply is handed on, but both are carried out, in
// order, and the device's next request, over the next link, runs only once
// they have, and is answered.
TEST_F(ManagementQueue, AForgottenLinkHandsOnNoReplyButCarriesOutWhatWaits) {
  auto tasks = make();
  auto held = hold("/a/1");
  send(*tasks, "a", "/a/1");
  send(*tasks, "a", "/a/2");
  ASSERT_TRUE(eventually([&] { return reached("/a/1"); }));
  tasks->forget_running();
  EXPECT_EQ(tasks->waiting(), 1u);
  send(*tasks, "a", "/a/3");
  EXPECT_EQ(tasks->waiting(), 2u) << "the next link's request ran beside the first";

  held.unlock();
  ASSERT_TRUE(wait_reply("/a/3"));
  ASSERT_TRUE(wait_idle(*tasks));
  EXPECT_TRUE(replies("/a/1").empty()) << "a reply of the forgotten link was handed on";
  EXPECT_TRUE(replies("/a/2").empty());
  EXPECT_EQ(order_of("a"), (std::vector<std::string>{"/a/1", "/a/2", "/a/3"}));
}

// A request carried out in place completes only once its reply is handed
// on: behind device "a"'s held request, it waits; a refusal completes at
// once; let go, it is answered before it completes. Each request ran in its
// device's share.
TEST_F(ManagementQueue, ARequestCarriedOutInPlaceCompletesOnceAnswered) {
  auto tasks = make({.device_requests = 2});
  auto held = hold("/a/1");
  send(*tasks, "a", "/a/1");
  ASSERT_TRUE(eventually([&] { return reached("/a/1"); }));
  runtime.spawn(carried(tasks, "/a/2"));
  ASSERT_TRUE(eventually([&] { return tasks->waiting() == 1; }));
  // Past the bound: refused at once, and complete.
  runtime.block_on(tasks->carry_out(from("a"), request_for("/a/over"), answer_for("/a/over")));
  ASSERT_EQ(replies("/a/over").size(), 1u);
  EXPECT_EQ(replies("/a/over")[0]["status"], 503);
  const auto completed = [&] {
    const auto all = events();
    return std::find(all.begin(), all.end(), "carried out /a/2 answered 1") != all.end();
  };
  EXPECT_FALSE(completed()) << "completed before its turn";

  held.unlock();
  ASSERT_TRUE(eventually(completed)) << "never completed, or before its reply was handed on";
  ASSERT_TRUE(wait_idle(*tasks));
  for (const Seen& s : seen()) EXPECT_EQ(s.share, s.device) << s.path;
}

// A device whose requests finish without ever waiting gives way between
// two of them: on a runtime of one thread, work posted as the first ends
// runs before the second reaches the router.
TEST_F(ManagementQueue, ADeviceGivesWayBetweenTwoRequests) {
  async::Runtime one({.worker_threads = 1});
  auto tasks = make();
  auto held = hold("/a/1");
  after_["/a/1"] = [&] { boost::asio::post(one.executor(), [this] { note("posted"); }); };
  one.block_on(tasks->start(from("a"), request_for("/a/1"), answer_for("/a/1")));
  one.block_on(tasks->start(from("a"), request_for("/a/2"), answer_for("/a/2")));
  ASSERT_TRUE(eventually([&] { return reached("/a/1"); }));
  held.unlock();
  ASSERT_TRUE(wait_reply("/a/2"));
  ASSERT_TRUE(wait_idle(*tasks));
  EXPECT_EQ(events(), (std::vector<std::string>{"/a/1", "posted", "/a/2"}))
      << "the device's next request ran before what was posted as the first ended";
}

}  // namespace
}  // namespace qv::relay
