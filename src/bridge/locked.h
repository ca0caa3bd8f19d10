// A value behind an awaitable lock, shared by a live session's driver task,
// its agent callbacks and the session manager.
//
//   auto target = std::make_shared<Locked<std::string>>();
//   { auto guard = co_await target->mutex.lock(); target->value = client_id; }
#pragma once

#include <utility>

#include "async/mutex.h"

namespace qv::bridge {

template <class T>
struct Locked {
  Locked() = default;
  explicit Locked(T initial) : value(std::move(initial)) {}

  async::AsyncMutex mutex;
  T value{};  // read and written only while `mutex` is held
};

}  // namespace qv::bridge
