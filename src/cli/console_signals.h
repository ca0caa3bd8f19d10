// The console listener set of one daemon run and its asynchronous wait.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <system_error>

#include "async/asio.h"
#include "async/notifier.h"
#include "platform/console_signals.h"

namespace qv::cli {

class ConsoleSignals {
 public:
  ConsoleSignals(ConsoleSignals&&) noexcept = default;
  ConsoleSignals& operator=(ConsoleSignals&&) noexcept = default;

 private:
  ConsoleSignals(std::shared_ptr<async::Notifier> wake, platform::ConsoleSignalListeners listeners)
      : wake_(std::move(wake)), listeners_(std::move(listeners)) {}

  friend std::expected<ConsoleSignals, std::error_code> install_console_signal_listeners();
  friend async::Task<std::string_view> wait_for_console_signal(ConsoleSignals& signals);

  std::shared_ptr<async::Notifier> wake_;
  platform::ConsoleSignalListeners listeners_;
};

// Registers the Ctrl+C, console close and system shutdown listeners.
std::expected<ConsoleSignals, std::error_code> install_console_signal_listeners();

// Completes with the label of a latched event ("Ctrl+C", "console close",
// "system shutdown") and re-arms that listener. With several kinds pending the
// pick starts at a random listener; the others stay latched for the next wait.
// `signals` must outlive the wait; dropping the wait leaves the set usable.
async::Task<std::string_view> wait_for_console_signal(ConsoleSignals& signals);

}  // namespace qv::cli
