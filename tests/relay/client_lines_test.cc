// The relay link's connection lines, with a stand-in handler whose items
// can be held at a gate for each connection: a connection's items are
// handled one at a time in the order read, while other connections' go on
// and the link reads on; an end joins the tail of the line; each bound at
// its edge refuses only the device past it, or makes the link wait; and a
// line whose items never wait gives way between two of them.
#include "relay/client_lines.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "async/mutex.h"
#include "async/runtime.h"
#include "relay/relay_fixtures.h"

namespace qv::relay {
namespace {

using namespace testing;

class Lines : public ::testing::Test {
 protected:
  std::shared_ptr<ClientLines> make(LineLimits limits = {}) {
    return std::make_shared<ClientLines>([this](LineItem item) { return handle(std::move(item)); },
                                         [this](const std::string& client_id) {
                                           std::lock_guard lock(mutex_);
                                           closed_.push_back(client_id);
                                         },
                                         limits);
  }

  // "c:n" for the n-th message of connection c, "c:end" for its end; with
  // "(detached)" when its connection had ended.
  async::Task<void> handle(LineItem item) {
    const std::string what =
        item.kind == LineItem::Kind::End ? "end" : std::to_string(item.payload.value("n", -1));
    std::shared_ptr<async::AsyncMutex> gate;
    {
      std::lock_guard lock(mutex_);
      started_.push_back(item.client_id + ":" + what);
      if (auto found = gates_.find(item.client_id + ":" + what); found != gates_.end()) gate = found->second;
    }
    if (gate) co_await gate->lock();
    std::lock_guard lock(mutex_);
    handled_.push_back(item.client_id + ":" + what + (item.detached ? " (detached)" : ""));
  }

  // The item `what` of `client` waits at its gate until the guard goes.
  async::AsyncMutex::Guard hold(const std::string& what) {
    auto gate = std::make_shared<async::AsyncMutex>();
    auto guard = gate->lock_blocking();
    std::lock_guard lock(mutex_);
    gates_[what] = gate;
    return guard;
  }

  // A frame of `bytes` from `client` of `device`, read by the link.
  void read(ClientLines& lines, const std::string& client, const std::string& device, int n,
            std::size_t bytes = 10) {
    runtime.block_on(lines.message(client, device, Json{{"n", n}}, ++stamp_, bytes));
  }

  std::vector<std::string> handled() {
    std::lock_guard lock(mutex_);
    return handled_;
  }
  std::vector<std::string> handled_of(const std::string& client) {
    std::vector<std::string> out;
    for (const std::string& h : handled()) {
      if (h.starts_with(client + ":")) out.push_back(h);
    }
    return out;
  }
  bool started(const std::string& what) {
    std::lock_guard lock(mutex_);
    return std::find(started_.begin(), started_.end(), what) != started_.end();
  }
  std::vector<std::string> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  static bool idle(const ClientLines& lines) {
    return eventually([&] { return lines.lines() == 0; });
  }

  async::Runtime runtime;
  std::uint64_t stamp_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<async::AsyncMutex>> gates_;
  std::vector<std::string> started_;
  std::vector<std::string> handled_;
  std::vector<std::string> closed_;
};

// Connection "a"'s first message is held: its next ones wait in its line,
// untouched, while the link reads on and "b"'s are handled. Let go, "a"'s
// are handled one at a time in the order read.
TEST_F(Lines, AConnectionsMessagesAreHandledInOrderWhileOthersGoOn) {
  auto lines = make();
  auto held = hold("a:1");
  read(*lines, "a", "d", 1);
  ASSERT_TRUE(eventually([&] { return started("a:1"); }));
  for (int n = 2; n <= 4; ++n) read(*lines, "a", "d", n);
  read(*lines, "b", "d", 1);
  read(*lines, "b", "d", 2);
  ASSERT_TRUE(eventually([&] { return handled_of("b").size() == 2; }));
  EXPECT_EQ(handled_of("b"), (std::vector<std::string>{"b:1", "b:2"}));
  EXPECT_TRUE(handled_of("a").empty());
  EXPECT_EQ(lines->held(), 3u);
  EXPECT_EQ(lines->held_for("d"), 3u);

  held.unlock();
  ASSERT_TRUE(idle(*lines));
  EXPECT_EQ(handled_of("a"), (std::vector<std::string>{"a:1", "a:2", "a:3", "a:4"}));
  EXPECT_EQ(lines->held_for("d"), 0u);
}

// A connection's end joins the tail of its line: what it sent before is
// carried out first, detached (answered to no one), then the end; a
// message read after the end (another connection with the id again) is
// handled after it, attached.
TEST_F(Lines, AnEndIsCarriedOutAfterWhatTheConnectionSentBeforeIt) {
  auto lines = make();
  auto held = hold("a:1");
  read(*lines, "a", "d", 1);
  ASSERT_TRUE(eventually([&] { return started("a:1"); }));
  read(*lines, "a", "d", 2);
  read(*lines, "a", "d", 3);
  runtime.block_on(lines->disconnect("a"));
  read(*lines, "a", "d", 4);

  held.unlock();
  ASSERT_TRUE(idle(*lines));
  EXPECT_EQ(handled_of("a"),
            (std::vector<std::string>{"a:1", "a:2 (detached)", "a:3 (detached)", "a:end (detached)", "a:4"}));
}

// The link ends: a connection whose line holds something gets its end
// behind it, and what it holds is carried out detached; one whose line is
// idle is handed back to be ended at once; one that already ended is in
// neither.
TEST_F(Lines, TheLinksEndEndsEachLineAfterWhatItHolds) {
  auto lines = make();
  auto held = hold("a:1");
  read(*lines, "a", "d", 1);
  ASSERT_TRUE(eventually([&] { return started("a:1"); }));
  read(*lines, "a", "d", 2);
  read(*lines, "b", "e", 1);
  read(*lines, "c", "e", 1);
  runtime.block_on(lines->disconnect("c"));
  ASSERT_TRUE(eventually([&] { return handled_of("b").size() == 1 && handled_of("c").size() == 2; }));

  const ClientLines::LinkEnd ended = runtime.block_on(lines->end_link());
  EXPECT_EQ(ended.busy, (std::vector<std::string>{"a"}));
  EXPECT_EQ(ended.idle, (std::vector<std::string>{"b"}));
  held.unlock();
  ASSERT_TRUE(idle(*lines));
  EXPECT_EQ(handled_of("a"), (std::vector<std::string>{"a:1", "a:2 (detached)", "a:end (detached)"}));
  EXPECT_EQ(handled_of("b"), (std::vector<std::string>{"b:1"}));
}

// Each bound of a device at its edge, with connection "a" of device "d"
// holding its first message: what fits waits; the next frame past it, from
// "d"'s other connection "b", is dropped and "b" is closed, and so is
// everything "b" sends until its end reaches its line; "a" is not closed,
// nor is device "e" refused. A frame larger than the bound is taken when
// its device holds nothing.
TEST_F(Lines, ADevicePastItsBoundIsTheOnlyOneRefused) {
  struct Case {
    std::string name;
    LineLimits limits;
    int fits;  // frames of 10 bytes behind "a:1"
  };
  const std::vector<Case> cases = {
      {"frames", {.device_frames = 4}, 4},
      {"bytes", {.device_bytes = 35}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      handled_.clear();
      started_.clear();
      closed_.clear();
    }
    auto lines = make(c.limits);
    auto held = hold("a:1");
    read(*lines, "a", "d", 1, 1000);  // larger than the bytes bound: "d" holds nothing
    ASSERT_TRUE(eventually([&] { return started("a:1"); }));
    for (int n = 1; n <= c.fits; ++n) read(*lines, "a", "d", 100 + n);
    EXPECT_EQ(lines->held_for("d"), static_cast<std::size_t>(c.fits));
    EXPECT_TRUE(closed().empty());

    read(*lines, "b", "d", 200);
    EXPECT_EQ(closed(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(lines->held_for("d"), static_cast<std::size_t>(c.fits)) << "the refused frame was kept";
    read(*lines, "e1", "e", 1);
    ASSERT_TRUE(eventually([&] { return handled_of("e1").size() == 1; })) << "another device was refused";

    held.unlock();
    ASSERT_TRUE(idle(*lines));
    read(*lines, "b", "d", 201);  // "b" was refused: dropped until its end
    runtime.block_on(lines->disconnect("b"));
    read(*lines, "b", "d", 202);  // the id's next connection
    read(*lines, "a", "d", 300);  // "a" was never refused
    ASSERT_TRUE(idle(*lines));
    EXPECT_EQ(handled_of("b"), (std::vector<std::string>{"b:end (detached)", "b:202"}));
    EXPECT_EQ(handled_of("a").size(), static_cast<std::size_t>(c.fits + 2));
    EXPECT_EQ(handled_of("a").back(), "a:300");
    EXPECT_EQ(closed(), (std::vector<std::string>{"b"}));
  }
}

// What all lines hold at the link's bound: the frame past it waits (the
// link reads nothing meanwhile) until an item is taken, then joins its line.
TEST_F(Lines, PastTheLinksBoundTheLinkWaitsForRoom) {
  auto lines = make({.link_frames = 3});
  auto held_a = hold("a:1");
  auto held_b = hold("b:1");
  read(*lines, "a", "d", 1);
  read(*lines, "b", "e", 1);
  ASSERT_TRUE(eventually([&] { return started("a:1") && started("b:1"); }));
  read(*lines, "a", "d", 2);
  read(*lines, "b", "e", 2);
  read(*lines, "a", "d", 3);
  auto waiting = std::async(std::launch::async, [&] { read(*lines, "c", "f", 1); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "read on past the link's bound";
  EXPECT_EQ(lines->held(), 3u);

  held_b.unlock();
  waiting.get();
  held_a.unlock();
  ASSERT_TRUE(idle(*lines));
  EXPECT_EQ(handled_of("c"), (std::vector<std::string>{"c:1"}));
  EXPECT_EQ(handled_of("a"), (std::vector<std::string>{"a:1", "a:2", "a:3"}));
  EXPECT_TRUE(closed().empty());
}

// A line whose items are handled without waiting gives way between two of
// them: on a runtime of one thread, another connection's line, started
// while the first handles its first item, is handled before its second.
TEST_F(Lines, ALineGivesWayBetweenTwoItems) {
  async::Runtime one({.worker_threads = 1});
  auto lines = make();
  auto held = hold("a:1");
  one.block_on(lines->message("a", "d", Json{{"n", 1}}, 1, 10));
  one.block_on(lines->message("a", "d", Json{{"n", 2}}, 2, 10));
  ASSERT_TRUE(eventually([&] { return started("a:1"); }));
  // Let go from within the runtime, with "b"'s line started right behind.
  one.block_on([](async::AsyncMutex::Guard& guard, ClientLines& lines) -> async::Task<void> {
    guard.unlock();
    json::Json payload{{"n", 1}};
    co_await lines.message("b", "e", std::move(payload), 3, 10);
  }(held, *lines));
  ASSERT_TRUE(idle(*lines));
  EXPECT_EQ(handled(), (std::vector<std::string>{"a:1", "b:1", "a:2"}))
      << "a line handled its next item before another line's first";
}

}  // namespace
}  // namespace qv::relay
