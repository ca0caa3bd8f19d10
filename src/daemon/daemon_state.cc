#include "daemon/daemon_state.h"

#include <utility>

#include "async/runtime.h"
#include "e2ee/channel_sealer.h"
#include "registry/stale_folders.h"
#include "router/dispatch.h"
#include "session/idle_reaper.h"
#include "session/session_manager.h"
#include "terminal/terminal_manager.h"

namespace qv::daemon {
namespace {

// The sink decides through the pairing context's client tables from the
// start, so what a client proves later counts for the next message.
void share_channel_table(outbound::RelayOutbound& sink, const pairing::SharedPairingContext& pairing) {
  outbound::set_outbound_e2ee_channels(sink, e2ee::make_e2ee_sealer(pairing));
}

std::shared_ptr<terminal::TerminalManager> make_terminals(const DaemonStateOptions& options,
                                                          std::shared_ptr<outbound::RelayOutbound> sink) {
  return terminal::new_terminal_manager(std::move(sink), options.terminal_detached_ttl_ms,
                                        {.data_dir = options.config_dir, .executor = options.executor});
}

// What new_session_manager does with a runtime, done once the bundle stands.
void start_session_runtime(session::SessionManager& sessions, const DaemonStateOptions& options) {
  if (!options.executor) return;
  sessions.executor = options.executor;
  if (options.acp_idle_suspend_ms > 0) {
    async::spawn(*options.executor, session::run_idle_reaper(sessions.live_sessions, options.acp_idle_suspend_ms));
    sessions.idle_reaper_started = true;
  }
}

}  // namespace

// Built a step at a time: g++ 12 sees an out-of-bounds read in the inlined
// literal-plus-string chain that cannot happen.
std::string RelayStateError::message() const {
  std::string text(kRelayStoreRefusal);
  text += ": ";
  text += store.message();
  return text;
}

// The tasks hold the manager for as long as one of them runs.
std::shared_ptr<relay::ManagementTasks> new_management_tasks(const DaemonState& state,
                                                             relay::ManagementLimits limits) {
  relay::ManagementDispatch dispatch = [sessions = state.sessions](async::Share share, protocol::RestRequest request) {
    return router::dispatch_management_request_written(*sessions, std::move(request), std::move(share));
  };
  return std::make_shared<relay::ManagementTasks>(std::move(dispatch), state.outbound, limits);
}

std::expected<DaemonState, RelayStateError> complete_relay_daemon_state(
    std::shared_ptr<outbound::RelayOutbound> outbound, std::shared_ptr<session::SessionManager> sessions,
    const DaemonStateOptions& options) {
  DaemonState state;
  state.outbound = std::move(outbound);
  state.sessions = std::move(sessions);
  state.terminals = make_terminals(options, state.outbound);
  auto pairing = pairing::new_pairing_context(options.daemon_id, options.config_dir);
  if (!pairing) {
    if (state.terminals->reaper) state.terminals->reaper->abort();
    return std::unexpected(RelayStateError{std::move(pairing.error())});
  }
  state.pairing = std::move(*pairing);
  share_channel_table(*state.outbound, state.pairing);
  state.e2ee = e2ee::new_e2ee_context(options.config_dir, state.pairing, "quillvane::relay");
  state.management = new_management_tasks(state);
  state.arrivals = std::make_shared<client::ArrivalOrder>();
  return state;
}

std::expected<DaemonState, RelayStateError> new_relay_daemon_state(DaemonStateOptions options) {
  registry::sweep_stale_agent_folders(options.config_dir);
  auto outbound = std::make_shared<outbound::RelayOutbound>();
  auto sessions = session::new_session_manager(outbound, options.acp_idle_suspend_ms, std::nullopt);
  auto state = complete_relay_daemon_state(std::move(outbound), sessions, options);
  if (state) start_session_runtime(*sessions, options);
  return state;
}

std::expected<DaemonState, pairing::PairingStoreError> new_local_daemon_state(DaemonStateOptions options) {
  registry::sweep_stale_agent_folders(options.config_dir);
  auto pairing = pairing::new_pairing_context(options.daemon_id, options.config_dir);
  if (!pairing) return std::unexpected(std::move(pairing.error()));
  DaemonState state;
  state.pairing = std::move(*pairing);
  state.outbound = std::make_shared<outbound::RelayOutbound>();
  share_channel_table(*state.outbound, state.pairing);
  state.e2ee = e2ee::new_e2ee_context(options.config_dir, state.pairing, "quillvane::local_server");
  state.sessions = session::new_session_manager(state.outbound, options.acp_idle_suspend_ms, options.executor);
  state.terminals = make_terminals(options, state.outbound);
  state.local_codes = pairing::new_local_pairing_codes(pairing::kDefaultCodeLifetimeMs, pairing::kDefaultCodeAttempts);
  state.local_clients = std::make_shared<local::LocalClientRegistry>();
  state.management = new_management_tasks(state);
  state.arrivals = std::make_shared<client::ArrivalOrder>();
  return state;
}

client::ClientHandlerContext client_handler_context(const DaemonState& state, bool gated) {
  return client::ClientHandlerContext{
      .sessions = *state.sessions,
      .terminals = *state.terminals,
      .sink = *state.outbound,
      .pairing = gated ? state.pairing.get() : nullptr,
      .e2ee = state.e2ee.get(),
      .device = {},
      .arrivals = state.arrivals,
      .management = state.management,
  };
}

}  // namespace qv::daemon
