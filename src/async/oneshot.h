#pragma once

// A single value from one sender to one awaiter: a channel whose only sender
// is used at most once.
//
//   auto [tx, rx] = make_oneshot<Reply>();
//   std::move(tx).send(reply);                 // false when rx is gone
//   std::optional<Reply> r = co_await rx.recv();   // nullopt when tx was dropped unsent

#include <expected>
#include <utility>

#include "async/channel.h"

namespace qv::async {

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;

  // Delivers the value. False (value dropped) when the receiver is gone or this
  // sender was already used.
  bool send(T value) {
    Sender<T> tx = std::move(tx_);  // closed on return: the receiver sees the end after the value
    return tx.send(std::move(value));
  }

  // True when nobody will ever read a value sent now.
  bool is_closed() const { return tx_.is_closed(); }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(Sender<T> tx) : tx_(std::move(tx)) {}

  Sender<T> tx_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;

  // Completion signature void(error_code, std::optional<T>): the value, or nullopt
  // when the sender was dropped without sending (or the value was already taken).
  template <class Token = asio::use_awaitable_t<>>
  auto recv(Token&& token = {}) {
    return rx_.recv(std::forward<Token>(token));
  }

  // The value if it has arrived; closed when the sender is gone without one.
  std::expected<T, TryRecvError> try_recv() { return rx_.try_recv(); }

  // Refuses the value; a later send() reports false.
  void close() { rx_.close(); }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

  Receiver<T> rx_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto [tx, rx] = make_channel<T>();
  return {OneShotSender<T>(std::move(tx)), OneShotReceiver<T>(std::move(rx))};
}

}  // namespace qv::async
