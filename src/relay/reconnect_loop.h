// Relay mode's connection loop: one relay session after another, with a wait
// between them, until a console event or a stop request. A clean end is
// followed by 1 s; a failure by the current back-off, which starts at 1 s and
// doubles after every completed wait up to 30 s; only a clean end resets it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string_view>

#include "async/asio.h"
#include "relay/relay_error.h"

namespace qv::relay {

inline constexpr std::chrono::seconds kInitialBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{30};

struct ReconnectLoop {
  // One relay session, from its connect to its end.
  std::function<async::Task<std::expected<void, RelayLinkError>>()> run_session;
  // Completes with the label of a console event ("Ctrl+C", "console close", "system shutdown").
  std::function<async::Task<std::string_view>()> wait_for_console_signal;
  // Completes once a stop was requested (at once when it already was).
  std::function<async::Task<void>()> wait_for_stop_request;
  // The wait between two sessions; a plain sleep unless a test shortens it.
  std::function<async::Task<void>(std::chrono::seconds)> back_off;
};

// Returns once a console event or a stop request ended the loop; every wait
// races the two against the session or the back-off, and whichever finishes
// first wins (ties broken at random). Session errors never leave the loop.
async::Task<void> run_reconnect_loop(const ReconnectLoop& loop);

}  // namespace qv::relay
