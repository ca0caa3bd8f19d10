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
// each step it shows starts its moment anew. None is closed within its
// moment for a newcomer from an address holding as many as its own, nor
// while the daemon is answering what it sent (`answering`: a credential's
// check may wait on the disk).
//
// Every newcomer is decided at once, by what each address holds and each
// connection shows now (`admit`), so that the server takes connections as
// fast as they come; nothing of an address is remembered. All of loopback
// is one address (`stranger_source`), and an address holds its strangers
// and its newcomers waiting in its line (below).
// - Below the cap it enters.
// - A newcomer whose address would then hold the most, more than any other,
//   pushes out one of its own address's that may go (past its moment, of
//   those that have shown the least, the oldest); while none may go yet it
//   waits in its address's line, where there is room in the lines (a
//   quarter of the cap, at most `kMostLined`), and is refused otherwise;
//   with the lines full, the last of a line longer than the newcomer's
//   would be gives its place up instead, so one address filling every line
//   refuses no other's newcomer.
//   An address never makes another wait for its own connections to age,
//   and one flooding address pushes out its own connections rather than
//   anyone else's.
// - Otherwise one past its moment of the address holding the most goes, of
//   addresses holding at least as many as the newcomer's would; and one
//   that has shown nothing valid and is past its moment may go whatever
//   another address holds. Of the address's sockets, one that has shown
//   the least (`Shown`): connections that sent nothing valid go before
//   opened sockets that have not spoken, and those before a phone halfway
//   through its handshake; the oldest first. And one that has shown more
//   is kept while strangers that have shown less, still within their
//   moment, are at least as many as those past their moment that have
//   shown as much: those strangers will go before it once their moment is
//   over.
// - Otherwise, when an address holds more than the newcomer's would, one of
//   its own goes though within its moment: what fills the room then is that
//   address's doing, and its connections' moments are no one else's wait.
// - Otherwise the room is full of connections within their moment, each
//   from an address holding no more than the newcomer's would. A newcomer
//   whose address holds one already waits in its line, or goes, as above;
//   only a first one from its address waits for room (`Admission::NoRoom`,
//   `until_room`, `changed`), and the server takes no other meanwhile: it
//   takes a room's worth of addresses to make the listener's queue wait.
// An address's line is let in, first come first, as one of its own may go
// or room is left (`let_in_lined`), and the place one of its own leaves is
// its line's first; each newcomer from the address joins the line's end
// while it has one.
//
// Past the byte cap, room is made of bytes instead: among those holding
// some, one past its moment first, but one within it, or being answered, if
// none is (`choose_for_bytes`).
//
// A displaced socket is closed through whatever owns it at that time: the
// ticket is handed to each owner in turn, and an owner that has gone, or a
// ticket that has left, closes nothing.
//
//   auto entry = strangers.admit(strand, stranger_source(peer), serve);  // on accept
//   // Entered: serve it now; Lined: `serve` runs on `strand` once it enters;
//   // Refused: close it; NoRoom: wait for strangers.changed(), strangers.until_room(source) at most
//   entry.ticket.hand_to(connection);   // as the socket changes hands
//   ticket.show(Shown::Socket);   // its upgrade was accepted
//   { auto busy = ticket.answering(); ... }  // its credential is being checked
//   if (!ticket.hold(read)) ...;  // bytes of its message arrived; false: displaced
//   ticket.let_go();              // the message was handled
//   ticket.leave();               // a credential was shown
#pragma once

#include <algorithm>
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

  // The most that wait in lines, whatever the cap: enough for the turn of a
  // phone behind a few of its own address's connections, while each
  // waiting one holds a descriptor and its connection.
  static constexpr std::size_t kMostLined = 32;

  // Each connection has `moment` to show each step (none: no time at all).
  // A quarter of the cap, at most kMostLined, may wait in lines.
  UnauthenticatedSockets(std::size_t cap, std::size_t byte_cap, Clock::duration moment, Now now = Clock::now)
      : cap_(cap),
        line_cap_(std::clamp<std::size_t>(cap / 4, 1, kMostLined)),
        byte_cap_(byte_cap),
        moment_(moment),
        now_(std::move(now)) {}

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

  // What becomes of a newcomer, decided at once.
  enum class Admission : std::uint8_t {
    // It counts among the strangers now; one may have been closed for it.
    Entered,
    // It waits in its address's line and enters later: `on_entry` then runs
    // on its strand.
    Lined,
    // Its own address holds the most and none of it may go, or it would
    // wait in its line and the lines are full of as long ones: close it.
    Refused,
    // The room is full of connections within their moment, each from an
    // address holding one, and its own holds none: nothing counted; try
    // again as `changed` tells, `until_room` at most.
    NoRoom,
  };
  struct Entry {
    Admission admission;
    Ticket ticket;  // held when it entered or waits in a line
  };

  // Decides a new connection from `source` (its address) whose tasks run on
  // `strand`, in the same step as it is counted.
  Entry admit(async::asio::any_io_executor strand, std::string source, std::function<void()> on_entry = {});
  // The same, but where it would not enter it is let in beyond the cap.
  Ticket enter(async::asio::any_io_executor strand, std::string source);

  // How long a newcomer (from `newcomer`, when known) should wait for room,
  // at most: none unless it would find none. `changed` may call it sooner.
  Clock::duration until_room(std::optional<std::string_view> newcomer = std::nullopt);
  // Notified, at the cap, as one leaves, shows a step or has been answered:
  // one may be closed then.
  async::Notifier& changed() { return changed_; }

  // Lets in those waiting in lines that may enter now: first come first,
  // each as its address's own may go or room is left. How long until it
  // may be so again (a moment ends), none while no line waits; `line_changed`
  // may call it sooner.
  std::optional<Clock::duration> let_in_lined();
  async::Notifier& line_changed() { return line_changed_; }
  // Ends every line: those waiting are dropped unserved (as the server stops).
  void drop_lined();
  ~UnauthenticatedSockets() { drop_lined(); }
  UnauthenticatedSockets(const UnauthenticatedSockets&) = delete;
  UnauthenticatedSockets& operator=(const UnauthenticatedSockets&) = delete;

  // Those in the room (not those waiting in lines).
  std::size_t size() const;
  std::size_t lined() const;
  std::size_t bytes() const;
  std::size_t cap() const { return cap_; }
  std::size_t line_cap() const { return line_cap_; }
  std::size_t byte_cap() const { return byte_cap_; }

 private:
  // Where a connection stands as to its moment: within it, past it, counted
  // as neither while the daemon answers what it sent, or waiting in its
  // address's line, outside the room.
  enum class Place : std::uint8_t { Within, Past, Answering, Lined };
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
  // One source's connections: how many (in the room and lined), those
  // within their moment and those past it by what they have shown, each by
  // arrival, with its place among the `ranks_` of each standing past it,
  // and its line.
  struct Source {
    std::size_t size = 0;
    std::array<std::set<std::uint64_t>, kStandings> within_moment;
    std::array<std::set<std::uint64_t>, kStandings> past_moment;
    std::array<std::optional<Ranks::iterator>, kStandings> ranked;
    std::set<std::uint64_t> line;
  };
  using Sources = std::map<std::string, Source, std::less<>>;
  struct Waiting {
    async::asio::any_io_executor strand;
    std::weak_ptr<std::function<void()>> close;
    Sources::iterator source;
    std::size_t bytes = 0;
    Shown shown = Shown::Nothing;
    // When its moment began: its entry, or the last step it showed.
    Clock::time_point since;
    Place place = Place::Within;
    // What lets it be served once it leaves its line.
    std::function<void()> on_entry;
  };
  using WaitingMap = std::map<std::uint64_t, Waiting>;  // by arrival

  // What to do with a newcomer.
  struct Decision {
    enum Kind : std::uint8_t { Enter, Close, Line, Refuse, NoRoom } kind;
    // To close: for Close, and for Line where another's place in line is taken.
    std::optional<WaitingMap::iterator> chosen{};
  };
  Decision decide(std::string_view newcomer);
  // A place in the newcomer's address's line (`own`, when it holds any):
  // with the lines full, the last of the longest line gives its place up
  // where that line is longer than the newcomer's would be, so one address
  // filling every line refuses no other's newcomer; otherwise refused.
  Decision line_place(const Source* own);
  // Of `source`'s, the one that may go now: past its moment and not kept
  // for those that have shown less, the least shown, the oldest.
  std::optional<WaitingMap::iterator> own_to_close(const Source& source);
  // Of sources holding at least `newcomer_holds` (`newcomer` counting with
  // it), or of any for those that showed nothing, the one past its moment
  // to close (`Rank`, what it has shown, then its arrival).
  std::optional<WaitingMap::iterator> past_to_close(const Source* newcomer, std::size_t newcomer_holds);
  // Of the source holding the most, more than `newcomer_holds`, its least
  // shown, oldest socket in the room, within its moment or not.
  std::optional<WaitingMap::iterator> of_one_holding_more(std::size_t newcomer_holds);
  // The most any source holds besides `source`.
  std::size_t most_held_besides(const Source* source) const;
  std::size_t room() const { return waiting_.size() - lined_.size(); }
  // Sets the count of the source's sockets, and its place among `by_size_` and `ranks_`.
  void resize(Sources::iterator source, std::size_t size);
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
  void line_up(WaitingMap::iterator at);
  void unindex(WaitingMap::iterator at);
  Waiting take(WaitingMap::iterator at);
  // Under the lock: lets in whom the lines may let in now.
  void let_in_lined(Clock::time_point now, std::vector<Waiting>& displaced, std::vector<Waiting>& entering);
  void enter_from_line(WaitingMap::iterator at, Clock::time_point now, std::vector<Waiting>& entering);
  void remove(std::uint64_t id);
  bool hold(std::uint64_t id, std::size_t bytes);
  void let_go(std::uint64_t id);
  void show(std::uint64_t id, Shown shown);
  void answered(std::uint64_t id);
  Answering answering(std::uint64_t id);
  // Outside the lock: closes those displaced, lets in those entering.
  void carry_out(std::vector<Waiting> displaced, std::vector<Waiting> entering, const char* why);

  const std::size_t cap_;
  const std::size_t line_cap_;
  const std::size_t byte_cap_;
  const Clock::duration moment_;
  const Now now_;
  mutable std::mutex mutex_;
  WaitingMap waiting_;
  Sources sources_;  // those holding sockets
  // Each source by how many it holds.
  std::set<std::pair<std::size_t, Source*>> by_size_;
  // Of each standing, each source holding a socket past its moment.
  std::array<Ranks, kStandings> ranks_;
  // How many have shown each standing, within their moment and past it.
  std::array<std::size_t, kStandings> within_{};
  std::array<std::size_t, kStandings> past_{};
  // Those within their moment, by when it began.
  std::set<std::pair<Clock::time_point, std::uint64_t>> in_moment_;
  // Those waiting in lines, by arrival, and the sources whose line they are in.
  std::set<std::uint64_t> lined_;
  std::set<std::string_view> lining_;
  std::size_t bytes_ = 0;
  std::uint64_t next_id_ = 0;
  async::Notifier changed_;
  async::Notifier line_changed_;
};

}  // namespace qv::local
