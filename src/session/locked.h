// Shared, awaitably locked values of a live session (the bridge's Locked, so
// the agent callbacks and the driver hold the very same objects).
//
//   auto guard = co_await turn_state->mutex.lock();
//   turn_state->value.waiting = true;
#pragma once

#include <memory>
#include <utility>

#include "async/asio.h"
#include "bridge/locked.h"

namespace qv::session {

namespace asio = boost::asio;

template <class T>
using Locked = bridge::Locked<T>;

template <class T>
using SharedLocked = std::shared_ptr<Locked<T>>;

template <class T>
SharedLocked<T> make_locked(T value = T{}) {
  return std::make_shared<Locked<T>>(std::move(value));
}

}  // namespace qv::session
