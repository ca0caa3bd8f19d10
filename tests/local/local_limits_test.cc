// What the local server lets peers hold: the caps on sockets that have shown
// no credential and on the bytes they send (of those past their moment to
// show their next step, of the source that holds the most, the oldest of
// those that have shown the least makes room, closed through whatever holds
// its socket then; all of loopback is one source), the cap on what is
// queued for one phone (past it the message is dropped and the connection
// closed once), the shared inbound byte budget, and the limits' defaults
// and overrides.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "local/byte_budget.h"
#include "local/local_clients.h"
#include "local/local_limits.h"
#include "local/unauthenticated_sockets.h"
#include "support/scoped_env.h"

namespace qv::local {
namespace {

namespace asio = boost::asio;

class Strangers : public ::testing::Test {
 protected:
  // Holds a socket in a test: closing it records its name.
  struct Owner {
    std::string name;
    std::vector<std::string>* closed;
    void close_socket() { closed->push_back(name); }
  };

  std::shared_ptr<Owner> owner(const std::string& name) {
    return owners.emplace_back(std::make_shared<Owner>(Owner{name, &closed}));
  }
  // A ticket whose socket `name` holds (its close runs on its strand).
  UnauthenticatedSockets::Ticket enter(const std::string& name, std::string source = "192.0.2.1",
                                       Shown shown = Shown::Nothing) {
    return enter_into(pool, name, std::move(source), shown);
  }
  UnauthenticatedSockets::Ticket enter_into(UnauthenticatedSockets& into, const std::string& name, std::string source,
                                            Shown shown = Shown::Nothing) {
    auto ticket = into.enter(asio::make_strand(io), std::move(source));
    ticket.hand_to(owner(name));
    ticket.show(shown);
    return ticket;
  }
  // A newcomer as the server lets one in: decided at once. `entered` is set
  // as it enters from a line.
  UnauthenticatedSockets::Entry admit(UnauthenticatedSockets& into, const std::string& name, std::string source,
                                      bool* entered = nullptr) {
    auto entry = into.admit(asio::make_strand(io), std::move(source), [entered] {
      if (entered) *entered = true;
    });
    if (entry.ticket.held()) entry.ticket.hand_to(owner(name));
    return entry;
  }
  using Admission = UnauthenticatedSockets::Admission;
  void run() {
    io.restart();
    io.run();
  }

  // Each connection has this long to show each step, on the test's clock,
  // `now`, which moves only when a test moves it.
  static constexpr std::chrono::milliseconds kMoment{1000};
  UnauthenticatedSockets::Clock::time_point now = UnauthenticatedSockets::Clock::time_point{} + std::chrono::hours(1);
  UnauthenticatedSockets::Now clock = [this] { return now; };

  asio::io_context io;
  // Every moment over as soon as it begins: what each has shown, its
  // source and its age decide alone.
  UnauthenticatedSockets pool{3, 100, std::chrono::seconds(0), clock};
  std::vector<std::string> closed;
  std::vector<std::shared_ptr<Owner>> owners;
};

TEST_F(Strangers, PastTheCapTheLongestWaitingIsClosedToMakeRoom) {
  auto a = enter("a");
  auto b = enter("b");
  auto c = enter("c");
  run();
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(pool.size(), 3u);

  auto d = enter("d");
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"a"});
  EXPECT_EQ(pool.size(), 3u);

  // One that showed its credential leaves: the next newcomer displaces nobody.
  c.leave();
  EXPECT_EQ(pool.size(), 2u);
  auto e = enter("e");
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"a"});

  // The displaced one leaving later changes nothing; b is next in line.
  a.leave();
  EXPECT_EQ(pool.size(), 3u);
  auto f = enter("f");
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "b"}));
}

// A displacement is carried out on the socket's strand, after it was
// chosen: it closes the socket through whatever holds it by then, and
// nothing once that has gone or the ticket has left (a phone admitted
// meanwhile stays).
TEST_F(Strangers, ADisplacedSocketIsClosedThroughItsOwnerThenOrNotAtAll) {
  auto upgraded = enter("http connection");
  auto gone = enter("gone");
  auto admitted = enter("admitted");
  auto b = enter("b");
  auto c = enter("c");
  auto d = enter("d");
  // Chosen, not yet carried out: the socket changes hands, one owner goes,
  // one ticket leaves.
  upgraded.hand_to(owner("websocket"));
  owners[1].reset();
  admitted.leave();
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"websocket"});
  EXPECT_EQ(pool.size(), 3u);

  // A ticket moved on still counts once and leaves once.
  UnauthenticatedSockets::Ticket moved = std::move(b);
  EXPECT_FALSE(b.held());
  EXPECT_EQ(pool.size(), 3u);
  moved.leave();
  EXPECT_EQ(pool.size(), 2u);
}

// One host holding many connections is where room is made, its oldest
// first, however long the others have waited; between hosts holding as
// many, the longest waiting goes.
TEST_F(Strangers, AtTheCapTheOldestOfTheSourceHoldingTheMostIsClosed) {
  auto phone = enter("phone", "192.0.2.9");
  auto flood1 = enter("flood 1", "192.0.2.66");
  auto flood2 = enter("flood 2", "192.0.2.66");
  auto flood3 = enter("flood 3", "192.0.2.66");
  auto flood4 = enter("flood 4", "192.0.2.66");
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"flood 1", "flood 2"}));
  auto other_phone = enter("other phone", "192.0.2.10");
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"flood 1", "flood 2", "flood 3"}));
  EXPECT_EQ(pool.size(), 3u);

  // One each: the longest waiting.
  flood4.leave();
  auto third = enter("third phone", "192.0.2.11");
  auto fourth = enter("fourth phone", "192.0.2.12");
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"flood 1", "flood 2", "flood 3", "phone"}));
}

// A host never loses a socket to one that holds more, whatever each has
// shown: a phone whose request has not been read yet stays while a flooding
// host's opened sockets, and then its answered handshakes, make room, the
// least shown of them first.
TEST_F(Strangers, AHostNeverLosesASocketToOneThatHoldsMore) {
  auto handshake = enter("handshake", "192.0.2.66", Shown::Handshake);
  auto opened = enter("opened", "192.0.2.66", Shown::Socket);
  auto phone = enter("phone", "192.0.2.9");
  auto flood1 = enter("flood 1", "192.0.2.66", Shown::Socket);
  auto flood2 = enter("flood 2", "192.0.2.66", Shown::Socket);
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"opened", "flood 1"}));

  // Past the byte cap too: of those holding bytes, the host holding more
  // sockets makes room, though the phone's message tips it over.
  EXPECT_TRUE(handshake.hold(50));
  EXPECT_TRUE(phone.hold(51));
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"opened", "flood 1", "handshake"}));
  phone.let_go();

  // One each: the one that has shown the least, though the flooding host's
  // sockets were the ones closed before.
  flood2.show(Shown::Handshake);
  auto other = enter("other phone", "192.0.2.10", Shown::Socket);
  auto third = enter("third phone", "192.0.2.11");
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"opened", "flood 1", "handshake", "phone"}));
}

// Nor while the host holding more has only sockets within their moment: its
// newcomer waits in its line, then, the line full, is refused, and a
// newcomer from elsewhere is not held up by it. The line enters as one of
// its own may go.
TEST_F(Strangers, AnAddressWhoseSocketsAreWithinTheirMomentTakesNoneFromOneHoldingFewerAndHoldsNobodyUp) {
  UnauthenticatedSockets four(4, 100, kMoment, clock);
  ASSERT_EQ(four.line_cap(), 1u);
  auto phone = enter_into(four, "phone", "192.0.2.9", Shown::Socket);
  now += kMoment + kMoment / 2;
  auto flood1 = enter_into(four, "flood 1", "192.0.2.66", Shown::Socket);
  auto flood2 = enter_into(four, "flood 2", "192.0.2.66", Shown::Socket);
  auto flood3 = enter_into(four, "flood 3", "192.0.2.66", Shown::Socket);
  EXPECT_EQ(four.until_room("192.0.2.66"), UnauthenticatedSockets::Clock::duration::zero());
  bool entered = false;
  auto flood4 = admit(four, "flood 4", "192.0.2.66", &entered);
  EXPECT_EQ(flood4.admission, Admission::Lined);
  EXPECT_EQ(admit(four, "flood 5", "192.0.2.66").admission, Admission::Refused);
  EXPECT_EQ(four.size(), 4u);
  EXPECT_EQ(four.lined(), 1u);
  run();
  EXPECT_TRUE(closed.empty());
  EXPECT_FALSE(entered);
  // Its line enters as one of its own may go, first come first.
  now += kMoment;
  EXPECT_EQ(four.let_in_lined(), std::nullopt);
  run();
  EXPECT_TRUE(entered);
  EXPECT_EQ(closed, std::vector<std::string>{"flood 1"});
  EXPECT_EQ(four.size(), 4u);
  EXPECT_EQ(four.lined(), 0u);
}

// Those waiting in lines enter first come first: as room is left, and as
// one of their own address's may go; a newcomer from the address joins the
// line's end rather than go before them.
TEST_F(Strangers, ALineEntersFirstComeFirstAsRoomIsLeftOrItsOwnMayGo) {
  UnauthenticatedSockets eight(8, 100, kMoment, clock);
  ASSERT_EQ(eight.line_cap(), 2u);
  std::vector<UnauthenticatedSockets::Ticket> held;
  for (int i = 0; i < 8; ++i) held.push_back(enter_into(eight, "flood " + std::to_string(i), "192.0.2.66"));
  bool first_in = false;
  bool second_in = false;
  auto first = admit(eight, "first", "192.0.2.66", &first_in);
  auto second = admit(eight, "second", "192.0.2.66", &second_in);
  ASSERT_EQ(first.admission, Admission::Lined);
  ASSERT_EQ(second.admission, Admission::Lined);
  held[3].leave();
  run();
  EXPECT_TRUE(first_in);
  EXPECT_FALSE(second_in);
  EXPECT_EQ(eight.size(), 8u);
  // Past their moment, the address's own may go: the line enters before a
  // newcomer from it, which comes after.
  now += kMoment;
  auto third = admit(eight, "third", "192.0.2.66");
  EXPECT_EQ(third.admission, Admission::Entered);
  run();
  EXPECT_TRUE(second_in);
  EXPECT_EQ(closed, (std::vector<std::string>{"flood 0", "flood 1"}));
  EXPECT_EQ(eight.lined(), 0u);
}

// A newcomer from an address holding fewer is never held up by one holding
// more: one of that address's goes though within its moment. Only where
// every address holds no more than the newcomer's would, all within their
// moment, does it find no room.
TEST_F(Strangers, AnAddressHoldingMoreLosesOneWithinItsMomentRatherThanHoldANewcomerUp) {
  UnauthenticatedSockets four(4, 100, kMoment, clock);
  auto phone = enter_into(four, "phone", "192.0.2.9", Shown::Socket);
  auto flood1 = enter_into(four, "flood 1", "192.0.2.66", Shown::Socket);
  auto silent = enter_into(four, "silent", "192.0.2.66");
  auto flood2 = enter_into(four, "flood 2", "192.0.2.66", Shown::Socket);
  auto fresh = admit(four, "fresh", "192.0.2.70");
  EXPECT_EQ(fresh.admission, Admission::Entered);
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"silent"});
  auto other = admit(four, "other", "192.0.2.71");
  EXPECT_EQ(other.admission, Admission::Entered);
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"silent", "flood 1"}));
  // One each, all within their moment: no room.
  EXPECT_EQ(admit(four, "third", "192.0.2.72").admission, Admission::NoRoom);
  EXPECT_EQ(four.until_room("192.0.2.72"), kMoment);
  EXPECT_EQ(four.size(), 4u);
}

// An address holding as many as any other already, none of which may go,
// has its newcomer wait in its line: the listener's queue waits only for a
// room full of addresses holding one each.
TEST_F(Strangers, ANewcomerWhoseAddressHoldsAsManyAsAnyWaitsBehindItsOwn) {
  UnauthenticatedSockets four(4, 100, kMoment, clock);
  auto a1 = enter_into(four, "a 1", "192.0.2.66");
  auto a2 = enter_into(four, "a 2", "192.0.2.66");
  auto b = enter_into(four, "b", "192.0.2.67");
  auto c = enter_into(four, "c", "192.0.2.68");
  auto again = admit(four, "b again", "192.0.2.67");
  EXPECT_EQ(again.admission, Admission::Lined);
  run();
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(four.until_room("192.0.2.67"), UnauthenticatedSockets::Clock::duration::zero());
}

// A phone reconnecting before its last connection has gone, into a room
// full of addresses holding two, is not refused because a flooding address
// filled every line: the flood's last in line goes for it. As the phone's
// last connection leaves, its own line goes in before the flood's.
TEST_F(Strangers, AnAddressFillingEveryLineGivesUpItsLastForAnotherAddresssNewcomer) {
  UnauthenticatedSockets eight(8, 100, kMoment, clock);
  ASSERT_EQ(eight.line_cap(), 2u);
  std::vector<UnauthenticatedSockets::Ticket> held;
  auto phone = enter_into(eight, "phone", "192.0.2.9", Shown::Socket);
  held.push_back(enter_into(eight, "a", "192.0.2.10"));
  for (int i = 0; i < 6; ++i) held.push_back(enter_into(eight, "flood " + std::to_string(i), "192.0.2.66"));
  bool flood_in = false;
  auto lined1 = admit(eight, "flood lined 1", "192.0.2.66", &flood_in);
  auto lined2 = admit(eight, "flood lined 2", "192.0.2.66", &flood_in);
  ASSERT_EQ(lined1.admission, Admission::Lined);
  ASSERT_EQ(lined2.admission, Admission::Lined);
  // Addresses holding fewer push the flood's out of the room; its line stays.
  std::vector<UnauthenticatedSockets::Entry> fill;
  for (const char* address : {"192.0.2.10", "192.0.2.11", "192.0.2.11", "192.0.2.12", "192.0.2.12", "192.0.2.13"}) {
    fill.push_back(admit(eight, "fill", address));
    ASSERT_EQ(fill.back().admission, Admission::Entered);
  }
  run();
  ASSERT_EQ(closed.size(), 6u);
  ASSERT_EQ(eight.lined(), 2u);
  closed.clear();
  bool phone_in = false;
  auto again = admit(eight, "phone again", "192.0.2.9", &phone_in);
  EXPECT_EQ(again.admission, Admission::Lined);
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"flood lined 2"});
  EXPECT_EQ(eight.lined(), 2u);
  // A line of one is never cut for another's.
  EXPECT_EQ(admit(eight, "a again", "192.0.2.10").admission, Admission::Refused);
  phone.leave();
  run();
  EXPECT_TRUE(phone_in);
  EXPECT_FALSE(flood_in);
  EXPECT_EQ(eight.size(), 8u);
}

// The newcomer of the address holding the most, none of whose may go yet,
// is the one that goes: another address's connection past its moment that
// showed nothing stays for it, though a newcomer from an address holding
// no more may close it.
TEST_F(Strangers, TheNewcomerOfTheAddressHoldingTheMostGoesRatherThanAnotherAddresssConnection) {
  UnauthenticatedSockets four(4, 100, kMoment, clock);
  auto idle1 = enter_into(four, "idle 1", "192.0.2.9");
  auto idle2 = enter_into(four, "idle 2", "192.0.2.10");
  now += kMoment;
  auto flood1 = enter_into(four, "flood 1", "192.0.2.66");
  auto flood2 = enter_into(four, "flood 2", "192.0.2.66");
  auto flood3 = admit(four, "flood 3", "192.0.2.66");
  EXPECT_EQ(flood3.admission, Admission::Lined);
  EXPECT_EQ(admit(four, "flood 4", "192.0.2.66").admission, Admission::Refused);
  run();
  EXPECT_TRUE(closed.empty());
  auto fresh = admit(four, "fresh", "192.0.2.70");
  EXPECT_EQ(fresh.admission, Admission::Entered);
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"idle 1"});
}

// Only the newcomer that finds room enters, in the same step as it looks:
// none is let in beyond the cap. With every stranger being answered and no
// moment at all, the wait for an answer is still bounded, never nothing.
TEST_F(Strangers, ANewcomerEntersOnlyWhenThereIsRoomAndWaitsAWhileForAnAnswer) {
  UnauthenticatedSockets two(2, 100, std::chrono::seconds(0), clock);
  auto first = enter_into(two, "first", "192.0.2.1");
  auto second = enter_into(two, "second", "192.0.2.2");
  auto busy_first = first.answering();
  auto busy_second = second.answering();
  EXPECT_GT(two.until_room("192.0.2.3"), UnauthenticatedSockets::Clock::duration::zero());
  EXPECT_EQ(admit(two, "third", "192.0.2.3").admission, Admission::NoRoom);
  EXPECT_EQ(two.size(), 2u);
  {
    auto answered = std::move(busy_second);
  }
  auto third = admit(two, "third", "192.0.2.3");
  ASSERT_EQ(third.admission, Admission::Entered);
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"second"});
  EXPECT_EQ(two.size(), 2u);
}

// What befell a host before counts for nothing: of hosts holding as many,
// the socket that has shown the least goes, the oldest of those, whether or
// not its host's sockets were closed to make room before, and a newcomer
// from a host closed before comes in as any other.
TEST_F(Strangers, WhatBefellAHostBeforeNeverMakesItsConnectionTheOneToClose) {
  UnauthenticatedSockets four(4, 100, std::chrono::seconds(0), clock);
  auto phone = enter_into(four, "phone", "192.0.2.9");
  auto first = enter_into(four, "first", "192.0.2.66", Shown::Socket);
  auto second = enter_into(four, "second", "192.0.2.67", Shown::Socket);
  auto third = enter_into(four, "third", "192.0.2.68", Shown::Socket);
  auto fresh = enter_into(four, "fresh", "192.0.2.70", Shown::Socket);  // one each: the phone has shown the least
  auto again = enter_into(four, "phone again", "192.0.2.9", Shown::Socket);  // the oldest goes, as for anyone
  auto fresher = enter_into(four, "fresher", "192.0.2.71", Shown::Socket);  // the oldest, not the phone again
  auto last = enter_into(four, "last", "192.0.2.72", Shown::Socket);
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"phone", "first", "second", "third"}));
  EXPECT_EQ(four.size(), 4u);
}

// A newcomer closes one past its moment that has shown the least, never
// one within it, a phone whose request is on its way. Those past their
// moment that have shown more are kept while as many strangers that have
// shown less are within theirs: no newcomer is let in then, and one that
// comes anyway is let in beyond the cap. Counted to the edge of the
// phone's moment.
TEST_F(Strangers, NoneIsClosedWithinItsMoment) {
  struct Row {
    UnauthenticatedSockets::Clock::duration since;
    UnauthenticatedSockets::Clock::duration until_room;
    std::vector<std::string> pushed_out;
    std::size_t held;
  };
  const Row rows[] = {
      {kMoment - std::chrono::nanoseconds(1), std::chrono::nanoseconds(1), {"silent"}, 5},  // within it
      {kMoment, {}, {"silent", "phone"}, 4},  // past it
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.since.count());
    closed.clear();
    UnauthenticatedSockets four(4, 100, kMoment, clock);
    auto handshake = enter_into(four, "handshake", "192.0.2.66", Shown::Handshake);
    auto opened = enter_into(four, "opened", "192.0.2.67", Shown::Socket);
    auto silent = enter_into(four, "silent", "192.0.2.68");
    now += kMoment;
    const auto came = now;
    auto phone = enter_into(four, "phone", "192.0.2.9");
    now = came + row.since;
    EXPECT_EQ(four.until_room(), UnauthenticatedSockets::Clock::duration::zero());  // silent is past its moment
    auto first = enter_into(four, "first", "192.0.2.70");
    EXPECT_EQ(four.until_room(), row.until_room);
    auto second = enter_into(four, "second", "192.0.2.71");
    run();
    EXPECT_EQ(closed, row.pushed_out);
    EXPECT_EQ(four.size(), row.held);
  }
}

// A phone midway through its admission, past its moment, is kept while
// strangers that have shown less are within theirs, as many or more: no
// newcomer is let in until one of them is past it, and then that one goes.
TEST_F(Strangers, APhoneMidwayIsKeptWhileStrangersThatHaveShownLessAreWithinTheirMoment) {
  UnauthenticatedSockets four(4, 100, kMoment, clock);
  auto phone = enter_into(four, "phone", "192.0.2.9", Shown::Socket);
  now += 3 * kMoment;
  const auto came = now;
  auto first = enter_into(four, "first", "192.0.2.66");
  now += kMoment / 2;
  auto second = enter_into(four, "second", "192.0.2.67");
  auto third = enter_into(four, "third", "192.0.2.68");
  EXPECT_EQ(four.until_room(), kMoment / 2);
  now = came + kMoment;
  EXPECT_EQ(four.until_room(), UnauthenticatedSockets::Clock::duration::zero());
  auto newcomer = enter_into(four, "newcomer", "192.0.2.70");
  EXPECT_EQ(four.until_room(), kMoment / 2);
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"first"});
}

// Fewer strangers within their moment, that have shown less, than sockets
// past theirs that have shown more keep none of those: the oldest goes, so
// that a few silent connections at a time cannot keep every newcomer out.
// At the edge: as many keep them all.
TEST_F(Strangers, FewerStrangersWithinTheirMomentKeepNoneOfThoseThatShowedMore) {
  struct Row {
    std::size_t past;
    std::size_t within;
    std::vector<std::string> pushed_out;
  };
  const Row rows[] = {
      {2, 2, {}},
      {3, 2, {"socket 0"}},
      {1, 0, {"socket 0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.past) + " past, " + std::to_string(row.within) + " within");
    closed.clear();
    UnauthenticatedSockets pool_of(row.past + row.within, 100, kMoment, clock);
    std::vector<UnauthenticatedSockets::Ticket> held;
    for (std::size_t i = 0; i < row.past; ++i) {
      held.push_back(enter_into(pool_of, "socket " + std::to_string(i), "192.0.2.1" + std::to_string(i), Shown::Socket));
    }
    now += kMoment;
    for (std::size_t i = 0; i < row.within; ++i) {
      held.push_back(enter_into(pool_of, "silent", "192.0.2.2" + std::to_string(i)));
    }
    EXPECT_EQ(pool_of.until_room() == UnauthenticatedSockets::Clock::duration::zero(), !row.pushed_out.empty());
    auto newcomer = enter_into(pool_of, "newcomer", "192.0.2.70");
    run();
    EXPECT_EQ(closed, row.pushed_out);
  }
}

// Each step a connection shows gives it a moment anew; a step back (a
// handshake refused) gives it none.
TEST_F(Strangers, AStepShownStartsAMomentAnewAndAStepBackDoesNot) {
  UnauthenticatedSockets four(4, 100, kMoment, clock);
  const auto start = now;
  auto phone = enter_into(four, "phone", "192.0.2.9");
  now = start + kMoment / 4;
  auto after = enter_into(four, "after", "192.0.2.66", Shown::Socket);
  now = start + kMoment / 2;
  phone.show(Shown::Socket);  // its upgrade answered
  auto later = enter_into(four, "later", "192.0.2.67", Shown::Socket);
  auto other = enter_into(four, "other", "192.0.2.68", Shown::Socket);
  now = start + kMoment * 13 / 10;
  // The phone came first, but its moment runs from its upgrade.
  auto first = enter_into(four, "first", "192.0.2.70", Shown::Socket);
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"after"});

  phone.show(Shown::Handshake);  // its handshake answered
  now = start + kMoment * 16 / 10;
  phone.show(Shown::Socket);  // and refused after all
  now = start + kMoment * 23 / 10;  // a moment since its handshake, not since the refusal
  auto second = enter_into(four, "second", "192.0.2.71", Shown::Socket);
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"after", "phone"}));
}

// A connection whose request or message the daemon is answering (its
// credential checked, as a disk is slow to take the device's last-seen
// time) is not closed, however long that takes; its moment runs on
// meanwhile, and once answered it stands where that leaves it.
TEST_F(Strangers, OneBeingAnsweredIsNotClosedAndItsMomentRunsOn) {
  UnauthenticatedSockets three(3, 100, kMoment, clock);
  auto phone = enter_into(three, "phone", "192.0.2.9");
  auto first = enter_into(three, "first", "192.0.2.66", Shown::Socket);
  auto second = enter_into(three, "second", "192.0.2.67", Shown::Socket);
  UnauthenticatedSockets::Ticket newcomer;
  {
    const auto answering = phone.answering();
    now += 3 * kMoment;
    newcomer = enter_into(three, "newcomer", "192.0.2.70");
    run();
    EXPECT_EQ(closed, std::vector<std::string>{"first"});
  }
  auto last = enter_into(three, "last", "192.0.2.71");
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"first", "phone"}));
}

// A newcomer waits while the first in the order is within its moment, so it
// is told as soon as that may have changed at the cap: one left, or one
// showed a step. Below the cap it is told nothing.
TEST_F(Strangers, AtTheCapALeaveOrAStepShownIsToldToTheNewcomerWaiting) {
  struct Row {
    const char* what;
    std::function<void(std::vector<UnauthenticatedSockets::Ticket>&)> act;
    std::size_t held;
    bool told;
  };
  const Row rows[] = {
      {"a leave at the cap", [](auto& held) { held[1].leave(); }, 3, true},
      {"a step at the cap", [](auto& held) { held[1].show(Shown::Socket); }, 3, true},
      {"a leave below it", [](auto& held) { held[1].leave(); }, 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UnauthenticatedSockets three(3, 100, kMoment, clock);
    std::vector<UnauthenticatedSockets::Ticket> held;
    for (std::size_t i = 0; i < row.held; ++i) held.push_back(enter_into(three, "held", "192.0.2.6" + std::to_string(i)));
    bool told = false;
    asio::co_spawn(io, [&]() -> async::Task<void> {
      co_await three.changed().notified();
      told = true;
    }, asio::detached);
    row.act(held);
    io.restart();
    io.poll();
    EXPECT_EQ(told, row.told);
    three.changed().notify_one();  // lets the waiter go
    io.restart();
    io.poll();
  }
}

// Past the byte cap the same rule picks the one to close, and its bytes no
// longer count; a message let go of counts no more; one that is itself the
// one to go is told so.
TEST_F(Strangers, PastTheByteCapTheOldestOfTheSourceHoldingTheMostIsClosed) {
  auto phone = enter("phone", "192.0.2.9");
  auto flood1 = enter("flood 1", "192.0.2.66");
  auto flood2 = enter("flood 2", "192.0.2.66");
  EXPECT_TRUE(flood1.hold(60));
  EXPECT_TRUE(phone.hold(30));
  EXPECT_TRUE(flood2.hold(10));
  EXPECT_EQ(pool.bytes(), 100u);
  run();
  EXPECT_TRUE(closed.empty());

  EXPECT_TRUE(phone.hold(1));
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"flood 1"});
  EXPECT_EQ(pool.bytes(), 41u);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_FALSE(flood1.hold(1));  // displaced: it stops reading

  phone.let_go();
  EXPECT_EQ(pool.bytes(), 10u);
  // Not the one whose bytes tip it over: the oldest of the source holding
  // the most.
  auto flood3 = enter("flood 3", "192.0.2.66");
  EXPECT_TRUE(phone.hold(80));
  EXPECT_TRUE(flood3.hold(11));
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"flood 1", "flood 2"}));
  EXPECT_EQ(pool.bytes(), 91u);

  phone.leave();
  EXPECT_EQ(pool.bytes(), 11u);
  EXPECT_FALSE(flood3.hold(90));  // the only one left: itself
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"flood 1", "flood 2", "flood 3"}));
  EXPECT_EQ(pool.bytes(), 0u);
  EXPECT_EQ(pool.size(), 0u);
}

// One host's strangers make room by what they have shown, least first: a
// phone whose handshake was answered goes only after every socket that
// showed less, an opened socket only after every connection that showed
// nothing, however long each has waited. A phone whose handshake is undone
// falls back.
TEST_F(Strangers, ThoseThatHaveShownTheLeastMakeRoomFirst) {
  auto phone = enter("phone", "192.0.2.66", Shown::Handshake);
  auto opened = enter("opened", "192.0.2.66", Shown::Socket);
  auto silent = enter("silent", "192.0.2.66");
  auto first = enter("first", "192.0.2.66");
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"silent"});

  auto second = enter("second", "192.0.2.66");
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"silent", "first"}));

  // No silent one left: the opened sockets, by age.
  second.show(Shown::Socket);
  auto third = enter("third", "192.0.2.66", Shown::Socket);
  auto fourth = enter("fourth", "192.0.2.66");
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"silent", "first", "opened", "second"}));

  // Refused, its channel gone: no more than an opened socket, and the oldest.
  fourth.show(Shown::Socket);
  phone.show(Shown::Socket);
  auto fifth = enter("fifth", "192.0.2.66");
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"silent", "first", "opened", "second", "phone"}));
}

// Past the byte cap as well, of those holding bytes the one that has shown
// the least goes first, even when the bytes that tip it over are another's.
TEST_F(Strangers, PastTheByteCapThoseThatHaveShownTheLeastMakeRoomFirst) {
  auto phone = enter("phone", "192.0.2.9", Shown::Handshake);
  auto opened = enter("opened", "192.0.2.66", Shown::Socket);
  auto silent = enter("silent", "192.0.2.67");
  EXPECT_TRUE(phone.hold(50));
  EXPECT_TRUE(silent.hold(30));
  EXPECT_TRUE(opened.hold(10));
  EXPECT_TRUE(phone.hold(20));
  run();
  EXPECT_EQ(closed, std::vector<std::string>{"silent"});
  EXPECT_EQ(pool.bytes(), 80u);
  // One that holds no bytes frees none: it stays.
  auto newcomer = enter("newcomer", "192.0.2.70");
  EXPECT_TRUE(phone.hold(30));
  run();
  EXPECT_EQ(closed, (std::vector<std::string>{"silent", "opened"}));
  EXPECT_EQ(pool.bytes(), 100u);
  EXPECT_EQ(pool.size(), 2u);
}

// Any local account can bind every loopback address in turn: all of them
// are one source. An IPv4 address mapped into IPv6 counts as itself.
TEST(StrangerSource, AllOfLoopbackIsOneSourceAndAMappedAddressIsItsIPv4Address) {
  const std::pair<const char*, const char*> rows[] = {
      {"127.0.0.1", "loopback"},
      {"127.0.0.2", "loopback"},
      {"127.255.255.254", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.9", "loopback"},
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"128.0.0.1", "128.0.0.1"},
      {"126.255.255.255", "126.255.255.255"},
      {"2001:db8::7", "2001:db8::7"},
      {"::2", "::2"},
  };
  for (const auto& [address, source] : rows) {
    EXPECT_EQ(stranger_source(asio::ip::make_address(address)), source) << address;
  }
}

TEST(ByteBudget, HoldsUpToItsCapExactly) {
  ByteBudget budget(10);
  EXPECT_TRUE(budget.try_take(6));
  EXPECT_TRUE(budget.try_take(4));
  EXPECT_FALSE(budget.try_take(1));
  budget.give_back(3);
  EXPECT_FALSE(budget.try_take(4));
  EXPECT_TRUE(budget.try_take(3));
  EXPECT_EQ(budget.held(), 10u);
  EXPECT_FALSE(ByteBudget(5).try_take(6));
}

// Takers a step at a time into a budget that holds less than they want:
// the one that finds it full gives back what it held in the same step, so
// the next ones find room rather than being refused on its account.
TEST(ByteBudget, ARefusedTakerGivesBackWhatItHeldInTheSameStep) {
  ByteBudget budget(12);
  std::vector<std::size_t> held(5, 0);
  for (int step = 0; step < 2; ++step) {
    for (auto& h : held) {
      ASSERT_TRUE(budget.try_take_or_give_back(1, h));
      ++h;
    }
  }
  EXPECT_EQ(budget.held(), 10u);
  std::vector<bool> took;
  for (auto& h : held) {
    const bool fits = budget.try_take_or_give_back(1, h);
    took.push_back(fits);
    h = fits ? h + 1 : 0;
  }
  EXPECT_EQ(took, (std::vector<bool>{true, true, false, true, true}));
  EXPECT_EQ(budget.held(), 12u);
  // Full: refusing one that holds nothing changes nothing.
  EXPECT_FALSE(budget.try_take_or_give_back(1, 0));
  EXPECT_EQ(budget.held(), 12u);
  EXPECT_FALSE(budget.try_take_or_give_back(13, 3));
  EXPECT_EQ(budget.held(), 9u);
}

TEST(OutgoingQueueCap, PastItsCapTheMessageIsDroppedAndTheConnectionClosedOnce) {
  LocalClientRegistry registry;
  int overflows = 0;
  auto queue = std::make_shared<OutgoingQueue>(10, [&] { ++overflows; });
  auto [tx, rx] = async::make_channel<LocalOutgoing>();
  register_local_client(registry, "slow", std::move(tx), true, queue);
  auto [other_tx, other_rx] = async::make_channel<LocalOutgoing>();
  register_local_client(registry, "other", std::move(other_tx), true);

  deliver_to_local_client(registry, "slow", outbound::text_message("123456"));
  // Written: its bytes no longer count.
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  queue->written(*first);
  deliver_to_local_client(registry, "slow", outbound::text_message("1234567890"));
  EXPECT_EQ(overflows, 0);
  EXPECT_EQ(queue->bytes.held(), 10u);

  // One byte more, to it alone and to everyone: dropped, closed once; the
  // other connection, without a cap, gets its copy.
  deliver_to_local_client(registry, "slow", outbound::text_message("x"));
  deliver_to_local_client(registry, std::nullopt, outbound::text_message("y"));
  EXPECT_EQ(overflows, 1);
  // Once over, nothing more is queued, even after room is made.
  queue->written(outbound::text_message("1234567890"));
  deliver_to_local_client(registry, "slow", outbound::text_message("z"));
  close_all_local_clients(registry, LocalClose{});
  EXPECT_EQ(overflows, 1);

  std::vector<std::string> got;
  while (auto next = rx.try_recv()) got.push_back(std::get<outbound::WsMessage>(*next).data);
  EXPECT_EQ(got, std::vector<std::string>{"1234567890"});
  ASSERT_TRUE(other_rx.try_recv());
  EXPECT_TRUE(std::holds_alternative<LocalClose>(*other_rx.try_recv()));
}

TEST(LocalServerLimits, DefaultsAndTheirOverrides) {
  using std::chrono::milliseconds;
  using test_support::ScopedEnv;
  struct Row {
    const char* name;
    std::optional<const char*> value;
    milliseconds body;
    milliseconds claim;
    std::size_t inbound;
    std::size_t queued;
  };
  const milliseconds body = std::chrono::seconds(120);
  const milliseconds claim = std::chrono::seconds(15);
  const std::size_t inbound = 128u << 20;
  const std::size_t queued = 32u << 20;
  const Row rows[] = {
      {"QUILLVANE_DM_LOCAL_BODY_MS", std::nullopt, body, claim, inbound, queued},
      {"QUILLVANE_DM_LOCAL_BODY_MS", "250", milliseconds(250), claim, inbound, queued},
      {"QUILLVANE_DM_LOCAL_BODY_MS", "-1", body, claim, inbound, queued},
      {"QUILLVANE_DM_LOCAL_PAIR_CLAIM_MS", "300", body, milliseconds(300), inbound, queued},
      {"QUILLVANE_DM_LOCAL_PAIR_CLAIM_MS", "15s", body, claim, inbound, queued},
      {"QUILLVANE_DM_LOCAL_INBOUND_BYTES", "4194304", body, claim, 4194304, queued},
      {"QUILLVANE_DM_LOCAL_QUEUE_BYTES", "+1048576", body, claim, inbound, 1048576},
  };
  ScopedEnv unset[] = {{"QUILLVANE_DM_LOCAL_BODY_MS", nullptr},
                       {"QUILLVANE_DM_LOCAL_PAIR_CLAIM_MS", nullptr},
                       {"QUILLVANE_DM_LOCAL_INBOUND_BYTES", nullptr},
                       {"QUILLVANE_DM_LOCAL_QUEUE_BYTES", nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "=" + row.value.value_or("(unset)"));
    ScopedEnv env(row.name, row.value.value_or(nullptr));
    const LocalServerLimits limits = local_server_limits_from_env();
    EXPECT_EQ(limits.body_wait, row.body);
    EXPECT_EQ(limits.claim_wait, row.claim);
    EXPECT_EQ(limits.inbound_bytes, row.inbound);
    EXPECT_EQ(limits.queued_bytes, row.queued);
    EXPECT_EQ(limits.header_wait, std::chrono::seconds(120));
    EXPECT_EQ(limits.admission_wait, std::chrono::seconds(15));
  }
  EXPECT_EQ(unauthenticated_socket_cap(1024), 512u);
  EXPECT_EQ(unauthenticated_socket_cap(128), 64u);
  EXPECT_EQ(unauthenticated_socket_cap(10), 16u);
  {
    ScopedEnv unset_bytes("QUILLVANE_DM_LOCAL_STRANGER_BYTES", nullptr);
    EXPECT_EQ(local_server_limits_from_env().unauthenticated_bytes, 16u << 20);
    ScopedEnv bytes("QUILLVANE_DM_LOCAL_STRANGER_BYTES", "65536");
    EXPECT_EQ(local_server_limits_from_env().unauthenticated_bytes, 65536u);
  }
  // A raised limit does not raise it past a fixed number.
  EXPECT_EQ(unauthenticated_socket_cap(2048), 1024u);
  EXPECT_EQ(unauthenticated_socket_cap(262144), 1024u);
}

}  // namespace
}  // namespace qv::local
