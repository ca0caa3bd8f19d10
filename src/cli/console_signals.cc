#include "cli/console_signals.h"

#include <random>

namespace qv::cli {

std::expected<ConsoleSignals, std::error_code> install_console_signal_listeners() {
  auto wake = std::make_shared<async::Notifier>();
  auto listeners = platform::ConsoleSignalListeners::install([wake] { wake->notify_all(); });
  if (!listeners) return std::unexpected(listeners.error());
  return ConsoleSignals(std::move(wake), std::move(*listeners));
}

async::Task<std::string_view> wait_for_console_signal(ConsoleSignals& signals) {
  thread_local std::minstd_rand pick{std::random_device{}()};
  const auto& kinds = platform::kConsoleEvents;
  for (;;) {
    const std::uint64_t ticket = signals.wake_->generation();
    const std::size_t start = pick() % kinds.size();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const platform::ConsoleEvent kind = kinds[(start + i) % kinds.size()];
      if (signals.listeners_.take(kind)) co_return platform::console_event_label(kind);
    }
    co_await signals.wake_->notified_since(ticket);
  }
}

}  // namespace qv::cli
