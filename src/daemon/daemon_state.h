// The shared components of one daemon run, assembled once before any network
// endpoint opens and kept until the run has drained its sessions and stopped
// its terminals. Every member is a shared handle: copying the state copies
// handles, never components.
//
//   auto state = new_relay_daemon_state({.daemon_id = id, .config_dir = cli::config_dir(),
//                                        .terminal_detached_ttl_ms = ttl, .acp_idle_suspend_ms = idle,
//                                        .executor = rt.executor()});
//   if (!state) return fail(state.error().message());
//   co_await client::handle_client_payload(client_handler_context(*state, true),
//                                          {client_id, state->arrivals->next()}, payload);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/asio.h"
#include "client/client_handler.h"
#include "e2ee/e2ee_context.h"
#include "local/local_clients.h"
#include "outbound/relay_outbound.h"
#include "pairing/local_pairing_codes.h"
#include "pairing/pairing_context.h"
#include "relay/management_tasks.h"

namespace qv::session {
struct SessionManager;
}
namespace qv::terminal {
struct TerminalManager;
}

namespace qv::daemon {

// Members in their defined order; local mode adds its pairing codes after the
// pairing context and its client registry after the outbound sink.
struct DaemonState {
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<terminal::TerminalManager> terminals;
  pairing::SharedPairingContext pairing;
  // Local mode only; null in a relay run.
  pairing::SharedLocalPairingCodes local_codes;
  std::shared_ptr<outbound::RelayOutbound> outbound;
  // Local mode only; null in a relay run.
  local::SharedLocalClientRegistry local_clients;
  // Null for the whole run when the identity file's path cannot be resolved.
  e2ee::SharedE2eeContext e2ee;
  // The run's management requests (the relay's own and every phone's, or
  // those of every local connection), in one queue per device: a phone that
  // reconnects finds its queue behind the request it left running.
  std::shared_ptr<relay::ManagementTasks> management;
  // Stamps every client frame as the run receives it.
  std::shared_ptr<client::ArrivalOrder> arrivals;
};

struct DaemonStateOptions {
  std::string daemon_id;
  // The data directory (pairings.json, e2ee_identity.json, preferences.json).
  std::optional<std::filesystem::path> config_dir;
  std::int64_t terminal_detached_ttl_ms = 0;
  std::int64_t acp_idle_suspend_ms = 0;
  // The run's runtime: the reapers and the session drivers run there.
  std::optional<async::asio::any_io_executor> executor;
};

inline constexpr std::string_view kRelayStoreRefusal =
    "relay mode requires a loadable pairing credential store; refusing to start (serving clients without it would "
    "bypass mandatory credential auth)";

// A relay run that cannot open its pairing store: the refusal with the
// store's own error below it.
struct RelayStateError {
  pairing::PairingStoreError store;
  std::string message() const;
};

// Both assemblies first sweep the folders that unfinished installs left in
// the agents' folders (no install runs yet).
//
// Relay order: the outbound sink, the session manager, the terminal manager,
// the pairing context, then the sink gets the channel table and the
// end-to-end-encryption context is made. A store that cannot be opened ends
// the assembly with every task it started stopped: the terminal reaper is
// aborted, and the idle reaper starts only once the whole bundle stands.
std::expected<DaemonState, RelayStateError> new_relay_daemon_state(DaemonStateOptions options);

// The relay order from the terminal manager on, around a sink and a session
// manager the caller made (and whose runtime it has settled).
std::expected<DaemonState, RelayStateError> complete_relay_daemon_state(
    std::shared_ptr<outbound::RelayOutbound> outbound, std::shared_ptr<session::SessionManager> sessions,
    const DaemonStateOptions& options);

// Local order: the pairing context first, so a bad store stops the run before
// any session or terminal machinery exists; then the sink with the channel
// table, the end-to-end-encryption context, the session manager, the
// terminal manager, the pairing codes (120 s, 5 attempts) and the empty
// client registry. The store's error comes back unchanged.
std::expected<DaemonState, pairing::PairingStoreError> new_local_daemon_state(DaemonStateOptions options);

// The run's management requests in their device queues, answered by the
// request router; `limits` other than the defaults only in tests.
std::shared_ptr<relay::ManagementTasks> new_management_tasks(const DaemonState& state,
                                                             relay::ManagementLimits limits = {});

// The handler's view of the run; `gated` for a connection the handler admits
// (every relay client, a local connection opened for end-to-end encryption).
// Every context queues its management requests in the run's device queues
// (`DaemonState::management`).
client::ClientHandlerContext client_handler_context(const DaemonState& state, bool gated);

}  // namespace qv::daemon
