#include "daemon/relay_wiring.h"

#include <string>
#include <utility>

namespace qv::daemon {

RelayWiring::RelayWiring(const DaemonState& state)
    : clients(client_handler_context(state, true)),
      dispatch{
          .sink = *state.outbound,
          .pairing = *state.pairing,
          .client_message = [this](std::string client_id, json::Json payload) {
            client::Arrival arrival{std::move(client_id), clients.arrivals->next()};
            return client::handle_client_payload(clients, std::move(arrival), std::move(payload));
          },
          .client_disconnect = [this](std::string client_id) {
            clients.management->forget_client(client_id);
            return client::end_client_connection(clients, std::move(client_id));
          },
          .management = clients.management,
      },
      handle_text([this](std::string text) { return relay::handle_relay_text(dispatch, std::move(text)); }) {}

async::Task<void> RelayWiring::forget_clients() const {
  clients.management->forget_running();
  co_await client::end_all_client_connections(clients);
}

}  // namespace qv::daemon
