// The local server's sockets that have shown no credential yet: an HTTP
// connection until one of its requests passes the credential guard, a
// provisional session socket until the gate admits it, and every "/pair"
// socket. Strangers may hold only so many descriptors, so that the rest stay
// for paired phones, the control channel and the daemon's own files. Every
// connection starts as a stranger, a phone included, so a newcomer past the
// cap is not turned away: the stranger that has waited longest is closed to
// make room, and a phone, which shows its credential at once, gets through.
//
//   auto ticket = strangers.enter(strand);          // on accept
//   ticket.bind([conn] { conn->socket.close(); });   // on the strand, whenever the socket changes hands
//   ticket.leave();                                  // a credential was shown
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "async/asio.h"

namespace qv::local {

class UnauthenticatedSockets {
 public:
  explicit UnauthenticatedSockets(std::size_t cap) : cap_(cap) {}

  // One connection's place; leaves when destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept { *this = std::move(other); }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { leave(); }

    // How the connection's socket is closed, run on its strand; set again
    // when the socket moves (an upgrade).
    void bind(std::function<void()> close);
    // It no longer counts (authenticated, or ended).
    void leave();
    bool held() const { return pool_ != nullptr; }

   private:
    friend class UnauthenticatedSockets;
    UnauthenticatedSockets* pool_ = nullptr;
    std::uint64_t id_ = 0;
    std::shared_ptr<std::function<void()>> close_;
  };

  // Counts a new connection whose tasks run on `strand`; at the cap, the
  // one that has waited longest is closed first.
  Ticket enter(async::asio::any_io_executor strand);

  std::size_t size() const;
  std::size_t cap() const { return cap_; }

 private:
  struct Waiting {
    async::asio::any_io_executor strand;
    std::weak_ptr<std::function<void()>> close;
  };
  void remove(std::uint64_t id);

  const std::size_t cap_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Waiting> waiting_;  // by arrival
  std::uint64_t next_id_ = 0;
};

}  // namespace qv::local
