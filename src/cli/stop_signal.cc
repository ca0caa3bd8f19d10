#include "cli/stop_signal.h"

namespace qv::cli {

StopSignal create_stop_signal() { return StopSignal(); }

void request_stop(const StopSignal& signal) {
  signal.state_->requested.store(true, std::memory_order_seq_cst);
  signal.state_->notify.notify_all();
}

async::Task<void> wait_for_stop_request(StopSignal signal) {
  for (;;) {
    // Reading the generation before the flag means a request landing in
    // between still completes the wait below.
    const std::uint64_t ticket = signal.state_->notify.generation();
    if (signal.state_->requested.load(std::memory_order_seq_cst)) co_return;
    co_await signal.state_->notify.notified_since(ticket);
  }
}

}  // namespace qv::cli
