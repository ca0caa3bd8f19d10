#include "control/relay_control.h"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/sleep.h"
#include "control/control_endpoint.h"
#include "control/e2ee_commands.h"
#include "control/messages.h"
#include "control/status_event.h"
#include "core/log.h"
#include "pairing/relay_pairing.h"

namespace qv::control {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr EndpointTexts kRelayEndpointTexts{
    .bind_failed = "could not bind pairing control endpoint; `quillvane pair` unavailable",
    .listening = "pairing control endpoint listening",
    .accept_failed = "pairing control endpoint accept failed",
};

// Forgets the pairing inside the daemon however the conversation ends; the
// relay is not told. After "accepted" or "expired" it is already gone.
class PairingWaiterGuard {
 public:
  PairingWaiterGuard(pairing::PairingContext& context, std::string request_id)
      : context_(context), request_id_(std::move(request_id)) {}
  ~PairingWaiterGuard() { pairing::drop_relay_pairing_waiter(context_, request_id_); }
  PairingWaiterGuard(const PairingWaiterGuard&) = delete;
  PairingWaiterGuard& operator=(const PairingWaiterGuard&) = delete;

 private:
  pairing::PairingContext& context_;
  std::string request_id_;
};

bool relay_link_known_down(const RelayControlContext& context) {
  return context.relay_link_down && context.relay_link_down->load(std::memory_order_acquire);
}

bool ends_pairing(const pairing::RelayPairingEvent& event) {
  return !std::holds_alternative<pairing::PairPendingPayload>(event);
}

async::Task<void> pair_through_relay(ControlConnection& connection, const ControlRequest& request,
                                     const RelayControlContext& context) {
  if (request.local) {
    co_await connection.write_error("relay_mode_daemon");
    co_return;
  }
  // A link still connecting gets its time; one known to be down (the daemon
  // is waiting to reconnect) gets none: the tool hears at once.
  const auto deadline = async::Clock::now() + context.timings.relay_link_wait;
  while (!outbound::relay_outbound_is_connected(*context.outbound)) {
    if (relay_link_known_down(context) || async::Clock::now() >= deadline) {
      co_await connection.write_error("relay_unreachable");
      co_return;
    }
    co_await async::sleep_for(context.timings.relay_link_poll);
  }

  auto pairing = pairing::begin_relay_pairing(*context.pairing, *context.outbound, kRelayPairingTtlSecs);
  PairingWaiterGuard guard(*context.pairing, pairing.request_id);
  auto& events = pairing.events;
  if (!co_await async::with_timeout(context.timings.first_pairing_event_wait, events.ready())) {
    co_await connection.write_error("relay_unreachable");
    co_return;
  }
  for (;;) {
    auto event = events.try_recv();
    if (!event) {
      if (event.error() == async::TryRecvError::closed) co_return;
    } else {
      protocol::WireEvent wire = relay_pairing_wire_event(*event, context.relay_origin);
      if (!co_await connection.write_event(std::move(wire))) co_return;
      if (ends_pairing(*event)) co_return;
    }
    // The next event, or a sign of the tool: any line is ignored, the end of
    // the stream (or a read error) means it has gone.
    for (;;) {
      auto next = co_await (events.ready() || connection.read_line());
      if (next.index() == 0) break;
      auto& line = std::get<1>(next);
      if (!line || !*line) co_return;
    }
  }
}

}  // namespace

protocol::WireEvent relay_pairing_wire_event(const pairing::RelayPairingEvent& event,
                                             std::optional<std::string> relay_origin) {
  struct ToWire {
    std::optional<std::string>& origin;
    protocol::WireEvent operator()(const pairing::PairPendingPayload& e) const {
      return protocol::wire_event::Pending{e.code, e.expires_at, std::nullopt, std::move(origin)};
    }
    protocol::WireEvent operator()(const pairing::RelayPairingAccepted& e) const {
      return protocol::wire_event::Accepted{e.device_name, e.machine_name};
    }
    protocol::WireEvent operator()(const pairing::RelayPairingExpired& e) const {
      return protocol::wire_event::Expired{e.reason};
    }
  };
  return std::visit(ToWire{relay_origin}, event);
}

async::Task<void> serve_relay_control_connection(tcp::socket socket, SharedToken token,
                                                 std::shared_ptr<const RelayControlContext> context) {
  ControlConnection connection(std::move(socket));
  auto line = co_await receive_control_request(connection, *token, context->timings.auth_limit);
  if (!line) co_return;
  auto request = parse_control_request(*line);
  if (!request) {
    co_await connection.write_error("bad_request");
    co_return;
  }
  const std::string& cmd = request->cmd;
  if (cmd == "pair") {
    co_await pair_through_relay(connection, *request, *context);
  } else if (cmd == "status") {
    co_await connection.write_event(status_event(*context->status));
  } else if (cmd == "shutdown") {
    co_await acknowledge_shutdown(connection, context->request_stop);
  } else if (is_e2ee_command(cmd)) {
    co_await handle_e2ee_cmd(cmd, connection, context->e2ee, context->timings.e2ee_ceremony_wait);
  } else {
    co_await connection.write_error("bad_request");
  }
}

async::Task<void> run_relay_control_endpoint(RelayControlContext context) {
  auto shared = std::make_shared<const RelayControlContext>(std::move(context));
  ConnectionTask serve = [shared](tcp::socket socket, SharedToken token) {
    return serve_relay_control_connection(std::move(socket), std::move(token), shared);
  };
  co_await run_control_endpoint(shared->metadata_path, kRelayEndpointTexts, std::move(serve));
}

}  // namespace qv::control
