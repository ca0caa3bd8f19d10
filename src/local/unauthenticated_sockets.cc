#include "local/unauthenticated_sockets.h"

#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/log.h"
#include "local/local_clients.h"

namespace qv::local {

UnauthenticatedSockets::Ticket& UnauthenticatedSockets::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    leave();
    pool_ = std::exchange(other.pool_, nullptr);
    id_ = other.id_;
    close_ = std::move(other.close_);
  }
  return *this;
}

void UnauthenticatedSockets::Ticket::bind(std::function<void()> close) {
  if (close_) *close_ = std::move(close);
}

void UnauthenticatedSockets::Ticket::leave() {
  if (auto* pool = std::exchange(pool_, nullptr)) pool->remove(id_);
}

UnauthenticatedSockets::Ticket UnauthenticatedSockets::enter(async::asio::any_io_executor strand) {
  Ticket ticket;
  ticket.close_ = std::make_shared<std::function<void()>>();
  std::optional<Waiting> displaced;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= cap_ && !waiting_.empty()) {
      displaced = std::move(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
    }
    ticket.pool_ = this;
    ticket.id_ = next_id_++;
    waiting_.emplace(ticket.id_, Waiting{std::move(strand), ticket.close_});
  }
  if (displaced) {
    core::log::debug(kLogTarget, "unauthenticated socket limit reached; closing the one waiting longest",
                     {{"limit", std::to_string(cap_)}});
    boost::asio::post(displaced->strand, [close = std::move(displaced->close)] {
      if (auto alive = close.lock(); alive && *alive) (*alive)();
    });
  }
  return ticket;
}

std::size_t UnauthenticatedSockets::size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void UnauthenticatedSockets::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  waiting_.erase(id);
}

}  // namespace qv::local
