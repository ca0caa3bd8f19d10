// The in-process stop request of one daemon run, shared between the local
// control channel (which requests) and the daemon's main loop (which waits).
#pragma once

#include <atomic>
#include <memory>

#include "async/asio.h"
#include "async/notifier.h"

namespace qv::cli {

// Copies are handles to the same flag and notifier.
class StopSignal {
 public:
  bool requested() const { return state_->requested.load(); }

 private:
  struct State {
    std::atomic<bool> requested{false};
    async::Notifier notify;
  };
  StopSignal() : state_(std::make_shared<State>()) {}

  friend StopSignal create_stop_signal();
  friend void request_stop(const StopSignal& signal);
  friend async::Task<void> wait_for_stop_request(StopSignal signal);

  std::shared_ptr<State> state_;
};

StopSignal create_stop_signal();

// Sets the flag, then wakes every waiter. Any number of calls is harmless.
void request_stop(const StopSignal& signal);

// Completes once a stop was requested (at once when it already was). Safe to
// drop at any point, e.g. as the losing branch of a race.
async::Task<void> wait_for_stop_request(StopSignal signal);

}  // namespace qv::cli
