#include "cli/daemon.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string_view>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/runtime.h"
#include "async/sleep.h"
#include "cli/config_dir.h"
#include "cli/console_signals.h"
#include "control/local_ipc_metadata.h"
#include "control/relay_control.h"
#include "control/status_source.h"
#include "core/log.h"
#include "daemon/daemon_state.h"
#include "daemon/relay_wiring.h"
#include "live_preview/stop_previews.h"
#include "local/lan_address.h"
#include "local/local_clients.h"
#include "local/local_server.h"
#include "control/local_control.h"
#include "pairing/relay_pairing.h"
#include "relay/reconnect_loop.h"
#include "relay/relay_address.h"
#include "relay/relay_session.h"
#include "session/session_manager.h"
#include "terminal/terminal_manager.h"

namespace qv::cli {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// How long a stopping relay run waits for what its phones' lines are handling.
constexpr std::chrono::seconds kLinesEndWithin{10};

// Waits for the first console event or stop request and logs why the daemon
// stops.
async::Task<void> wait_for_shutdown(ConsoleSignals& signals, const StopSignal& stop,
                                    std::string_view log_target) {
  auto winner = co_await (wait_for_console_signal(signals) || wait_for_stop_request(stop));
  if (winner.index() == 0) {
    const std::string message = std::string(std::get<0>(winner)) + "; shutting down";
    core::log::info(log_target, message);
  } else {
    core::log::info(log_target, "stop requested (quillvane stop); shutting down");
  }
}

// The wait before the next relay session: the link is known to be down for
// its length, so `quillvane pair` is told at once instead of waiting.
async::Task<void> back_off_link_down(std::shared_ptr<std::atomic<bool>> link_down, std::chrono::seconds wait) {
  link_down->store(true, std::memory_order_release);
  co_await async::sleep_for(wait);
  link_down->store(false, std::memory_order_release);
}

// The runtime's own executor (not the strand the run is driven on), for the
// tasks the run's components start.
asio::any_io_executor runtime_executor(asio::any_io_executor run_executor) {
  auto& context = asio::query(run_executor, asio::execution::context);
  return static_cast<asio::io_context&>(context).get_executor();
}

std::expected<ConsoleSignals, DaemonError> install_listeners() {
  auto signals = install_console_signal_listeners();
  if (!signals) {
    return std::unexpected(
        DaemonError{"install shutdown signal handlers: " + signals.error().message()});
  }
  return std::move(*signals);
}

// Binds the listener, announces it, and serves until a console event or a
// stop request; then closes the phones' WebSockets.
async::Task<std::expected<void, DaemonError>> serve_local(const daemon::DaemonState& state, std::uint16_t port,
                                                         const std::string& bind_addr, const StopSignal& stop,
                                                         asio::any_io_executor executor) {
  constexpr std::string_view kTarget = "quillvane::local_server";
  // Listening for console events before anything is announced: a signal sent
  // as soon as the listening line shows must stop the daemon gracefully.
  auto signals = install_listeners();
  if (!signals) co_return std::unexpected(std::move(signals.error()));
  auto acceptor = local::bind_local_listener(executor, port);
  if (!acceptor) {
    co_return std::unexpected(DaemonError{"could not bind LAN listener on " + bind_addr + ": " + acceptor.error()});
  }
  core::log::info(kTarget, "local-mode listener up (REST + session/pair WS on one port)", {{"addr", bind_addr}});
  const std::string line = "quillvane local daemon listening on http://" + bind_addr + "/ (REST + ws://" + bind_addr +
                           "/, pair via /pair)\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  auto router = local::build_local_router(state);
  auto served = co_await local::serve_local_http(*acceptor, router, wait_for_shutdown(*signals, stop, kTarget));
  co_await local::close_local_sockets(*router);
  if (!served) co_return std::unexpected(DaemonError{"local HTTP server failed: " + served.error()});
  co_return std::expected<void, DaemonError>{};
}

}  // namespace

async::Task<std::expected<void, DaemonError>> run_relay_daemon(RelayDaemonSettings settings,
                                                               StopSignal stop) {
  constexpr std::string_view kTarget = "quillvane::relay";
  // The URL's query may hold the token: neither it nor the token is ever logged.
  auto url = relay::build_relay_url(settings.relay_url, settings.token, settings.daemon_id);
  if (!url) co_return std::unexpected(DaemonError{"invalid relay URL: " + url.error().message()});
  core::log::info(kTarget,
                  "connecting to relay (routing by daemon_id); reusing a daemon_id already bound by another daemon "
                  "will displace it",
                  {{"daemon_id", settings.daemon_id}});

  // Awaited apart: g++ 12 mis-destroys a braced temporary whose full
  // expression holds a co_await.
  const asio::any_io_executor executor = runtime_executor(co_await asio::this_coro::executor);
  auto state = daemon::new_relay_daemon_state({.daemon_id = settings.daemon_id,
                                               .config_dir = config_dir(),
                                               .terminal_detached_ttl_ms = settings.terminal_detached_ttl_ms,
                                               .acp_idle_suspend_ms = settings.acp_idle_suspend_ms,
                                               .executor = executor});
  if (!state) co_return std::unexpected(DaemonError{state.error().message()});

  // What the control endpoint answers "status" from, and the origin it shows
  // with a pairing; both made once, before the endpoint starts.
  const control::SharedControlStatusSource status = control::relay_status_source(*url, state->outbound, state->pairing);
  const std::string relay_origin = relay::relay_http_origin(settings.relay_url);
  const auto link_down = std::make_shared<std::atomic<bool>>(false);
  // The control channel for `quillvane pair`, `status` and `stop`: a task of
  // its own, never awaited; it ends with the runtime.
  async::spawn(executor,
               control::run_relay_control_endpoint({.metadata_path = control::local_ipc_metadata_path(config_dir()),
                                                    .relay_origin = relay_origin,
                                                    .pairing = state->pairing,
                                                    .outbound = state->outbound,
                                                    .status = status,
                                                    .request_stop = [stop] { request_stop(stop); },
                                                    .e2ee = state->e2ee,
                                                    .relay_link_down = link_down}));

  auto signals = install_listeners();
  if (!signals) co_return std::unexpected(std::move(signals.error()));

  // Every relay client's messages go through the gate; management requests
  // run as tasks of their own.
  const daemon::RelayWiring wiring(*state);
  const relay::ReconnectLoop loop{
      .run_session =
          [&] {
            // A relay's client ids mean nothing past the connection that carried them.
            return relay::run_relay_session(*url, *state->outbound, wiring.handle_text,
                                            {.forget_clients = [&wiring] { return wiring.forget_clients(); }});
          },
      .wait_for_console_signal = [&] { return wait_for_console_signal(*signals); },
      .wait_for_stop_request = [&] { return wait_for_stop_request(stop); },
      .back_off = [link_down](std::chrono::seconds wait) { return back_off_link_down(link_down, wait); },
  };
  co_await relay::run_reconnect_loop(loop);
  // What the phones' lines still hold goes unhandled: the run is over.
  wiring.lines->stop();
  // Waiting `quillvane pair` conversations end now, while the runtime runs.
  pairing::drop_all_relay_pairing_waiters(*state->pairing);

  // A download under way (the tunnel client, an agent archive) would hold
  // the stop for as long as curl may take.
  state->sessions->downloads->request();
  co_await session::drain_sessions_on_shutdown(*state->sessions);
  // No preview tunnel outlives the daemon.
  co_await live_preview::stop_all_previews(*state->sessions->live_preview);
  co_await terminal::shutdown_all_terminals(*state->terminals);
  // What a line is handling ends now that the sessions have (it keeps what
  // it uses in any case; a route's work on the blocking pool is waited for).
  co_await (wiring.lines->until_idle() || async::sleep_for(kLinesEndWithin));
  // The abandoned connection's writer has forwarded what the shutdown said;
  // ending it now, while the runtime still runs, lets it finish instead of
  // being torn down mid-wait with the runtime.
  outbound::unplug_relay_outbound(*state->outbound);
  co_return std::expected<void, DaemonError>{};
}

async::Task<std::expected<void, DaemonError>> run_local_daemon(LocalDaemonSettings settings,
                                                               StopSignal stop) {
  const std::string bind_addr = "0.0.0.0:" + std::to_string(settings.port);
  // Each phone holds a descriptor; the default soft limit stops near 1,000.
  local::raise_open_file_limit();

  const asio::any_io_executor executor = runtime_executor(co_await asio::this_coro::executor);
  auto made = daemon::new_local_daemon_state({.daemon_id = settings.daemon_id,
                                              .config_dir = config_dir(),
                                              .terminal_detached_ttl_ms = settings.terminal_detached_ttl_ms,
                                              .acp_idle_suspend_ms = settings.acp_idle_suspend_ms,
                                              .executor = executor});
  if (!made) co_return std::unexpected(DaemonError{"pairing store unavailable: " + made.error().message()});
  const daemon::DaemonState state = std::move(*made);

  // Every message for a phone leaves through this channel for the whole run.
  auto [outbound_tx, outbound_rx] = async::make_channel<outbound::WsMessage>();
  outbound::replug_relay_outbound(*state.outbound, std::move(outbound_tx));
  async::spawn(executor, local::run_local_outbound_router(std::move(outbound_rx), state.local_clients,
                                                         state.outbound->delivery_check()));

  const std::string lan_addr = "ws://" + local::probe_lan_address() + ":" + std::to_string(settings.port);
  async::spawn(executor,
               control::run_local_control_endpoint({.metadata_path = control::local_ipc_metadata_path(config_dir()),
                                                    .lan_addr = lan_addr,
                                                    .codes = state.local_codes,
                                                    .status = control::local_status_source(state.pairing),
                                                    .request_stop = [stop] { request_stop(stop); },
                                                    .e2ee = state.e2ee}));

  // From here on every way out drains the sessions and stops the terminals.
  auto served = co_await serve_local(state, settings.port, bind_addr, stop, executor);

  // A download under way (the tunnel client, an agent archive) would hold
  // the stop for as long as curl may take.
  state.sessions->downloads->request();
  co_await session::drain_sessions_on_shutdown(*state.sessions);
  // No preview tunnel outlives the daemon.
  co_await live_preview::stop_all_previews(*state.sessions->live_preview);
  co_await terminal::shutdown_all_terminals(*state.terminals);
  outbound::unplug_relay_outbound(*state.outbound);
  if (!served) co_return std::unexpected(std::move(served.error()));
  co_return std::expected<void, DaemonError>{};
}

}  // namespace qv::cli
