// The local server's sockets that have shown no credential yet: an HTTP
// connection until one of its requests passes the credential guard, a
// provisional session socket until the gate admits it, and every "/pair"
// socket. Strangers may hold only so many descriptors, and only so many
// bytes of the messages they are sending, so that the rest stay for paired
// phones, the control channel and the daemon's own files. Every connection
// starts as a stranger, a phone included, so a newcomer past the cap is not
// turned away for being new: a stranger is closed to make room, and a phone,
// which shows its credential at once, gets through.
//
// The one closed is one of the source that holds the most (all of loopback
// is one source, `stranger_source`), so that a host never loses a socket to
// one that holds more: one flooding host pushes out its own connections
// rather than anyone else's. Between sources holding as many, one closed
// lately goes first: hosts that flood with a socket each come back each
// time one is closed, a phone does not. A socket closed to make room marks
// its source for a while (`lately`, seconds): a newcomer alone of a marked
// source is turned away at once when no source holds more, rather than
// push out one of a source holding as many. A newcomer turned away is not a
// close: the mark fades on time however often its host comes back, so a
// phone pushed out once gets in again on its next tries. Closes are
// remembered twice as long as they mark, and of sources holding as many
// the one with more of them goes first: flooding hosts that come back as
// their marks fade push out one another, not a host that was never closed.
// Nor does such a host push out a connection that came after its close
// while one that came before is there, nor one that came after and has
// shown nothing: a phone's connection is safe from the hosts closed before
// it came, and those closed after are marked for a while. Of the
// source's sockets, it is one that has shown the least (`Shown`):
// connections that sent nothing valid go before opened sockets that have
// not spoken, and those before a phone halfway through its handshake; the
// oldest first. Between sources alike in all of it, the same order decides.
//
// A displaced socket is closed through whatever owns it at that moment: the
// ticket is handed to each owner in turn, and an owner that has gone, or a
// ticket that has left, closes nothing.
//
//   auto ticket = strangers.enter(strand, stranger_source(peer));  // on accept
//   ticket.hand_to(connection);   // on the strand, as the socket changes hands
//   ticket.show(Shown::Socket);   // its upgrade was accepted
//   if (!ticket.hold(read)) ...;  // bytes of its message arrived; false: displaced
//   ticket.let_go();              // the message was handled
//   ticket.leave();               // a credential was shown
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "async/asio.h"

namespace qv::local {

// What a stranger has shown of itself so far, least first: the order in
// which one source's strangers make room.
enum class Shown : std::uint8_t {
  // Nothing valid: silent, part of a request, or a request refused.
  Nothing,
  // An upgrade to a provisional session socket or "/pair" was accepted; it
  // has not yet said what admits it.
  Socket,
  // Its `e2ee_hs1` named an enrolled device and was answered: its sealed
  // `auth` is a round trip away.
  Handshake,
};

// The source a connection counts under: its address, with all of loopback
// (127.0.0.0/8 and ::1) as one source, since any local account can bind
// every one of those addresses in turn, and an IPv4 address mapped into
// IPv6 as that IPv4 address.
std::string stranger_source(const boost::asio::ip::address& address);

// What holds a connection's socket, and closes it (on the connection's
// strand) when the connection is displaced.
template <class Owner>
concept SocketOwner = requires(Owner& owner) {
  { owner.close_socket() } -> std::same_as<void>;
};

class UnauthenticatedSockets {
 public:
  using Clock = std::chrono::steady_clock;
  // The steady clock, or a test's stand-in for it.
  using Now = std::function<Clock::time_point()>;

  // A socket closed to make room counts as closed lately for `lately`.
  UnauthenticatedSockets(std::size_t cap, std::size_t byte_cap, Clock::duration lately, Now now = Clock::now)
      : cap_(cap), byte_cap_(byte_cap), lately_(lately), now_(std::move(now)) {}

  // One connection's place; leaves when destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept { *this = std::move(other); }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { leave(); }

    // `owner` holds the connection's socket from now on: a displacement
    // closes it through `owner`, as long as that lives. Called on the
    // connection's strand, where displacements are carried out, in the same
    // step as the socket moves to it.
    template <SocketOwner Owner>
    void hand_to(const std::shared_ptr<Owner>& owner) {
      close_through([weak = std::weak_ptr<Owner>(owner)] {
        if (auto alive = weak.lock()) alive->close_socket();
      });
    }
    // What it has shown by now: it makes room only after those of its
    // source that have shown less.
    void show(Shown shown);
    // Counts `bytes` more of the message the connection is sending. Past
    // the byte cap others are closed to make room, or this one: then false,
    // and the connection should stop reading.
    bool hold(std::size_t bytes);
    // Its message is done with: its bytes no longer count.
    void let_go();
    // It no longer counts (authenticated, or ended), and a displacement
    // chosen before closes nothing.
    void leave();
    bool held() const { return pool_ != nullptr; }

   private:
    friend class UnauthenticatedSockets;
    void close_through(std::function<void()> close);

    UnauthenticatedSockets* pool_ = nullptr;
    std::uint64_t id_ = 0;
    std::shared_ptr<std::function<void()>> close_;
  };

  // Counts a new connection from `source` (its address) whose tasks run on
  // `strand`; at the cap, one is closed first.
  Ticket enter(async::asio::any_io_executor strand, std::string source);

  std::size_t size() const;
  std::size_t bytes() const;
  std::size_t cap() const { return cap_; }
  std::size_t byte_cap() const { return byte_cap_; }

 private:
  struct Waiting {
    async::asio::any_io_executor strand;
    std::weak_ptr<std::function<void()>> close;
    std::string source;
    std::size_t bytes = 0;
    Shown shown = Shown::Nothing;
  };
  static constexpr std::size_t kStandings = static_cast<std::size_t>(Shown::Handshake) + 1;
  // Where a source stands as the one to make room, first the one to go:
  // holding more sockets, more closes remembered, then its socket that has
  // shown the least, the oldest of those (`id`).
  struct Rank {
    std::size_t held = 0;
    std::size_t closed = 0;
    std::size_t shown = 0;
    std::uint64_t id = 0;
    bool operator<(const Rank& other) const;
  };
  using Ranks = std::set<Rank>;
  // One source's sockets, by what they have shown, each by arrival; its
  // closes remembered (`recent_`), the last of them (when, and the first id
  // of those that came after it), and whether that one still marks it;
  // while it holds sockets, its place among `ranks_`.
  struct Source {
    std::array<std::set<std::uint64_t>, kStandings> by_shown;
    std::size_t size = 0;
    std::size_t closed = 0;
    Clock::time_point last_closed;
    std::uint64_t came_after_close = 0;
    bool marked = false;
    std::optional<Ranks::iterator> ranked;
  };
  using Sources = std::map<std::string, Source, std::less<>>;
  struct Closed {
    Clock::time_point at;
    Sources::iterator source;
  };
  // A close marks its source for `lately_` and is remembered twice as long:
  // a stranger that a phone pushed out as it came back comes back itself
  // only a mark later, when the close that marked the phone was made at
  // least twice that long before, so the phone is then no longer the one
  // with a close remembered. At most this many per place (of the cap) are
  // remembered, which bounds what a flood from ever new addresses leaves
  // behind: each host of a flood from up to five times as many hosts as
  // places, one socket each and back as its mark fades, is remembered.
  static constexpr std::size_t kRecentPerPlace = 8;

  // Room for a descriptor, or for bytes: then only those that hold some
  // count, since closing one that holds none frees nothing.
  enum class Making { Descriptor, Bytes };
  // The one to close: of the source that ranks first (`Rank`), its socket
  // that has shown the least, the oldest of those. A `newcomer` about to
  // enter counts with its source. Alone of it, where no source holds more,
  // it is the one (kNewcomer) while its source is marked; with a close of
  // its source remembered, where that socket came after the close, the
  // oldest goes if it came before, else the newcomer if that socket has
  // shown nothing. For bytes, only sources with some socket holding bytes
  // count (by all their sockets), and of each only those holding bytes.
  std::uint64_t choose_displaced(Making room_for, std::optional<std::string_view> newcomer) const;
  static constexpr std::uint64_t kNewcomer = ~std::uint64_t{0};
  static Rank rank_of(const Source& source, std::size_t held);
  // Puts the source in its place among `ranks_` again, or out of them once
  // it holds no socket.
  void rerank(Source& source);
  // Takes it out, its source marked as closed lately (at `now`).
  Waiting take_displaced(std::uint64_t id, Clock::time_point now);
  // Counts a close of a socket of `source` (which holds it still).
  void count_displaced(Sources::iterator source, Clock::time_point now);
  // Lets the marks made `lately_` or longer before `now` fade, and forgets
  // the closes made twice that long before.
  void forget_closed_before(Clock::time_point now);
  void forget_oldest_closed();
  void erase_if_unused(Sources::iterator source);
  void index(std::uint64_t id, const Waiting& waiting);
  void unindex(std::uint64_t id, const Waiting& waiting);
  void erase(std::map<std::uint64_t, Waiting>::iterator at);
  void remove(std::uint64_t id);
  bool hold(std::uint64_t id, std::size_t bytes);
  void let_go(std::uint64_t id);
  void show(std::uint64_t id, Shown shown);
  void close_displaced(std::vector<Waiting> displaced, const char* why) const;

  const std::size_t cap_;
  const std::size_t byte_cap_;
  const Clock::duration lately_;
  const Now now_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Waiting> waiting_;  // by arrival
  Sources sources_;  // those holding sockets, or with closes remembered
  Ranks ranks_;      // of each source holding sockets
  std::deque<Closed> recent_;  // the closes remembered, oldest first
  std::size_t faded_ = 0;      // of them, the first this many no longer mark
  std::size_t bytes_ = 0;
  std::uint64_t next_id_ = 0;
};

}  // namespace qv::local
