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
// Each connection has a moment (`moment`) to show its next step: its
// request once accepted, then its handshake's next message or its claim;
// each step it shows starts its moment anew. None is closed for a newcomer
// within its moment, nor while the daemon is answering what it sent
// (`answering`: a credential's check may wait on the disk), so a phone
// whose request is on its way is never closed for a newcomer, however the
// newcomer came and whatever befell any address before. While none can be
// closed the server lets no newcomer in (`enter_if_room`, `until_room`): it
// waits in the listener's queue, in the order it came, and a flood turns
// over no faster than its connections' moments pass, however fast it comes
// back.
//
// The one closed is one of the source that holds the most (all of loopback
// is one source, `stranger_source`), the newcomer counted with its own; while
// none of that source's may be closed, none is: a host never loses a socket
// to one that holds more, and one flooding host pushes out its own
// connections rather than anyone else's. Of the source's sockets, it is
// one that has shown the least (`Shown`):
// connections that sent nothing valid go before opened sockets that have
// not spoken, and those before a phone halfway through its handshake; the
// oldest first. And one that has shown more is kept while strangers that
// have shown less, still within their moment, are at least as many as
// those past their moment that have shown as much as it: those strangers
// will go before it once their moment is over. A phone midway through its
// handshake is thus not closed while the strangers of a flood that has
// shown less come and go; and a few such strangers at a time cannot keep
// the many that showed more, and every newcomer with them, waiting.
//
// Past the byte cap, room is made of bytes instead: among those holding
// some, one past its moment first, but one within it, or being answered, if
// none is (`choose_for_bytes`).
//
// A displaced socket is closed through whatever owns it at that time: the
// ticket is handed to each owner in turn, and an owner that has gone, or a
// ticket that has left, closes nothing.
//
//   auto ticket = strangers.enter_if_room(strand, stranger_source(peer));  // on accept
//   if (!ticket) wait for strangers.changed(), strangers.until_room(source) at most;
//   ticket.hand_to(connection);   // as the socket changes hands
//   ticket.show(Shown::Socket);   // its upgrade was accepted
//   { auto busy = ticket.answering(); ... }  // its credential is being checked
//   if (!ticket.hold(read)) ...;  // bytes of its message arrived; false: displaced
//   ticket.let_go();              // the message was handled
//   ticket.leave();               // a credential was shown
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "async/asio.h"
#include "async/notifier.h"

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

  // Each connection has `moment` to show each step (none: no time at all).
  UnauthenticatedSockets(std::size_t cap, std::size_t byte_cap, Clock::duration moment, Now now = Clock::now)
      : cap_(cap), byte_cap_(byte_cap), moment_(moment), now_(std::move(now)) {}

  class Answering;

  // One connection's place; leaves when destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept { *this = std::move(other); }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { leave(); }

    // `owner` holds the connection's socket from now on: a displacement
    // closes it through `owner`, as long as that lives. Called in the same
    // step as the socket moves to it: as it enters, before the next
    // newcomer may choose it, then on the connection's strand, where
    // displacements are carried out.
    template <SocketOwner Owner>
    void hand_to(const std::shared_ptr<Owner>& owner) {
      close_through([weak = std::weak_ptr<Owner>(owner)] {
        if (auto alive = weak.lock()) alive->close_socket();
      });
    }
    // What it has shown by now: it makes room only after those of its
    // source that have shown less. More than before starts its moment anew.
    void show(Shown shown);
    // While what this returns lives, the daemon is answering a request or
    // message of the connection's (checking a credential, a code, a
    // handshake): it is not closed for a newcomer meanwhile, however long
    // that takes, and its moment runs on.
    [[nodiscard]] Answering answering();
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

  class Answering {
   public:
    Answering(Answering&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), id_(other.id_) {}
    Answering& operator=(Answering&&) = delete;
    ~Answering() {
      if (pool_) pool_->answered(id_);
    }

   private:
    friend class UnauthenticatedSockets;
    Answering(UnauthenticatedSockets* pool, std::uint64_t id) : pool_(pool), id_(id) {}

    UnauthenticatedSockets* pool_;
    std::uint64_t id_;
  };

  // Counts a new connection from `source` (its address) whose tasks run on
  // `strand`. At the cap one is closed first, the newcomer counting with
  // its source; one that came while none could be closed (without waiting
  // for room) is let in beyond the cap.
  Ticket enter(async::asio::any_io_executor strand, std::string source);
  // The same, only while there is room for it, in the same step: below the
  // cap, or one may be closed for it. None otherwise, and nothing changed.
  std::optional<Ticket> enter_if_room(async::asio::any_io_executor strand, std::string source);

  // How long a newcomer (from `newcomer`, when known) should wait for room,
  // at most: none below the cap or while one can be closed. `changed` may
  // call it sooner.
  Clock::duration until_room(std::optional<std::string_view> newcomer = std::nullopt);
  // Notified, at the cap, as one leaves, shows a step or has been answered:
  // one may be closed then.
  async::Notifier& changed() { return changed_; }

  std::size_t size() const;
  std::size_t bytes() const;
  std::size_t cap() const { return cap_; }
  std::size_t byte_cap() const { return byte_cap_; }

 private:
  // Where a connection stands as to its moment: within it, past it, or
  // counted as neither while the daemon answers what it sent.
  enum class Place : std::uint8_t { Within, Past, Answering };
  static constexpr std::size_t kStandings = static_cast<std::size_t>(Shown::Handshake) + 1;
  // Where a source stands, among those holding sockets past their moment
  // that have shown as much, as the one to make room: holding more sockets
  // first, then by its oldest such socket (`id`).
  struct Rank {
    std::size_t held = 0;
    std::uint64_t id = 0;
    bool operator<(const Rank& other) const;
  };
  using Ranks = std::set<Rank>;
  // One source's sockets: how many, and those past their moment by what
  // they have shown, each by arrival, with its place among the `ranks_` of
  // each such standing.
  struct Source {
    std::size_t size = 0;
    std::array<std::set<std::uint64_t>, kStandings> past_moment;
    std::array<std::optional<Ranks::iterator>, kStandings> ranked;
  };
  using Sources = std::map<std::string, Source, std::less<>>;
  struct Waiting {
    async::asio::any_io_executor strand;
    std::weak_ptr<std::function<void()>> close;
    Sources::iterator source;
    std::size_t bytes = 0;
    Shown shown = Shown::Nothing;
    // When its moment began: its arrival, or the last step it showed.
    Clock::time_point since;
    Place place = Place::Within;
  };
  using WaitingMap = std::map<std::uint64_t, Waiting>;  // by arrival

  // The one to close to make room for a descriptor, `newcomer` counting with
  // its source (`Rank`, what it has shown, then its arrival): none while
  // none past its moment may be closed.
  std::optional<WaitingMap::iterator> choose_for_newcomer(std::optional<std::string_view> newcomer);
  std::optional<Ticket> admit(async::asio::any_io_executor strand, std::string source, bool over_cap);
  // Sets the count of the source's sockets, and its place among `sizes_` and `ranks_`.
  void resize(Source& source, std::size_t size);
  // The one to close to make room for bytes: of those holding some, by the
  // same order, those past their moment first, since closing one that holds
  // none frees nothing.
  WaitingMap::iterator choose_for_bytes();
  // Puts the source in its place among the `ranks_` of `shown` again.
  void rerank(Source& source, std::size_t shown);
  void rerank(Source& source);
  // Counts it within its moment or past it, as `now` finds it; and out of
  // either, as being answered.
  void place(WaitingMap::iterator at, Clock::time_point now);
  void unplace(WaitingMap::iterator at);
  // Those whose moment has ended by `now` join their sources' sockets past
  // their moment.
  void end_moments(Clock::time_point now);
  void index(WaitingMap::iterator at, Clock::time_point now);
  void unindex(WaitingMap::iterator at);
  Waiting take(WaitingMap::iterator at);
  void remove(std::uint64_t id);
  bool hold(std::uint64_t id, std::size_t bytes);
  void let_go(std::uint64_t id);
  void show(std::uint64_t id, Shown shown);
  void answered(std::uint64_t id);
  Answering answering(std::uint64_t id);
  void close_displaced(std::vector<Waiting> displaced, const char* why) const;

  const std::size_t cap_;
  const std::size_t byte_cap_;
  const Clock::duration moment_;
  const Now now_;
  mutable std::mutex mutex_;
  WaitingMap waiting_;
  Sources sources_;  // those holding sockets
  // How many sources hold each count of sockets.
  std::map<std::size_t, std::size_t> sizes_;
  // Of each standing, each source holding a socket past its moment.
  std::array<Ranks, kStandings> ranks_;
  // How many have shown each standing, within their moment and past it.
  std::array<std::size_t, kStandings> within_{};
  std::array<std::size_t, kStandings> past_{};
  // Those within their moment, by when it began.
  std::set<std::pair<Clock::time_point, std::uint64_t>> in_moment_;
  std::size_t bytes_ = 0;
  std::uint64_t next_id_ = 0;
  async::Notifier changed_;
};

}  // namespace qv::local
