#include "cli/daemon.h"

#include <string_view>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cli/console_signals.h"
#include "core/log.h"

namespace qv::cli {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Waits for the first console event or stop request and logs why the daemon
// stops.
async::Task<void> wait_for_shutdown(ConsoleSignals& signals, const StopSignal& stop,
                                    std::string_view log_target) {
  auto winner = co_await (wait_for_console_signal(signals) || wait_for_stop_request(stop));
  if (winner.index() == 0) {
    const std::string message = std::string(std::get<0>(winner)) + " received; shutting down";
    core::log::info(log_target, message);
  } else {
    core::log::info(log_target, "stop requested (quillvane stop); shutting down");
  }
}

std::expected<ConsoleSignals, DaemonError> install_listeners() {
  auto signals = install_console_signal_listeners();
  if (!signals) {
    return std::unexpected(
        DaemonError{"install shutdown signal handlers: " + signals.error().message()});
  }
  return std::move(*signals);
}

}  // namespace

async::Task<std::expected<void, DaemonError>> run_relay_daemon(RelayDaemonSettings settings,
                                                               StopSignal stop) {
  constexpr std::string_view kTarget = "quillvane::relay";
  auto signals = install_listeners();
  if (!signals) co_return std::unexpected(std::move(signals.error()));
  core::log::info(kTarget, "relay daemon started",
                  {{"relay_url", settings.relay_url}, {"daemon_id", settings.daemon_id}});
  co_await wait_for_shutdown(*signals, stop, kTarget);
  co_return std::expected<void, DaemonError>{};
}

async::Task<std::expected<void, DaemonError>> run_local_daemon(LocalDaemonSettings settings,
                                                               StopSignal stop) {
  constexpr std::string_view kTarget = "quillvane::local_server";
  auto signals = install_listeners();
  if (!signals) co_return std::unexpected(std::move(signals.error()));
  core::log::info(kTarget, "local daemon started",
                  {{"port", settings.port}, {"daemon_id", settings.daemon_id}});
  co_await wait_for_shutdown(*signals, stop, kTarget);
  co_return std::expected<void, DaemonError>{};
}

}  // namespace qv::cli
