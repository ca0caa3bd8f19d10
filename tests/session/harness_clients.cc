#include "session/harness_clients.h"

#include <optional>

#include "client/client_handler.h"
#include "daemon/daemon_state.h"
#include "pairing/pairing_context.h"
#include "router/dispatch.h"
#include "session/agent_commands.h"

namespace qv::session::testing {

struct HarnessClients::Impl {
  std::shared_ptr<outbound::RelayOutbound> sink;
  std::shared_ptr<SessionManager>& manager;
  asio::any_io_executor executor;
  std::optional<daemon::DaemonState> state;

  // Made on first use, and again for the manager a restart put in place.
  const daemon::DaemonState* current(json::Json& done) {
    if (state && state->sessions == manager) return &*state;
    state.reset();
    daemon::DaemonStateOptions options{.daemon_id = "qv-harness",
                                       .config_dir = data_dir_from_env(),
                                       .terminal_detached_ttl_ms = 60'000,
                                       .executor = executor};
    auto made = daemon::complete_relay_daemon_state(sink, manager, options);
    if (!made) {
      done["error"] = made.error().message();
      return nullptr;
    }
    state = std::move(*made);
    return &*state;
  }
};

HarnessClients::HarnessClients(std::shared_ptr<outbound::RelayOutbound> sink, std::shared_ptr<SessionManager>& manager,
                               asio::any_io_executor executor)
    : impl_(new Impl{std::move(sink), manager, std::move(executor), std::nullopt}) {}

HarnessClients::~HarnessClients() = default;

async::Task<void> HarnessClients::run(const json::Json& command, json::Json& done) {
  const daemon::DaemonState* state = impl_->current(done);
  if (state == nullptr) co_return;
  std::string client = command.value("client", "c1");
  if (command.value("cmd", "") == "rest") {
    router::RestRequest request;
    request.method = command.value("method", "GET");
    request.path = command.value("path", "/");
    router::RestResponse reply = co_await router::dispatch_management_request(*state->sessions, std::move(request));
    done["status"] = reply.status;
    done["body"] = std::move(reply.body);
    co_return;
  }
  const bool gated = command.value("gate", true);
  const client::ClientHandlerContext context = daemon::client_handler_context(*state, gated);
  // As the local server admits a connection without a gate at its upgrade.
  if (!gated) pairing::authorize_unguarded_client(*state->pairing, client);
  if (command.value("cmd", "") == "client") {
    // Stamped as the harness read it, among its own commands.
    client::Arrival arrival{std::move(client), command.value("sent", std::uint64_t{0})};
    co_await client::handle_client_payload(context, std::move(arrival), command.value("msg", json::Json()));
  } else {
    co_await client::end_client_connection(context, std::move(client));
  }
}

}  // namespace qv::session::testing
