#include "daemon/relay_wiring.h"

#include <string>
#include <utility>

#include "outbound/client_senders.h"
#include "outbound/sender.h"
#include "pairing/pairing_context.h"

namespace qv::daemon {
namespace {

client::ClientHandlerContext answering_to(client::ClientHandlerContext context, outbound::RelayOutbound& sink) {
  return client::ClientHandlerContext{
      .sessions = context.sessions,
      .terminals = context.terminals,
      .sink = sink,
      .pairing = context.pairing,
      .e2ee = context.e2ee,
      .device = std::move(context.device),
      .arrivals = std::move(context.arrivals),
      .management = std::move(context.management),
  };
}

}  // namespace

struct RelayWiring::Handling {
  explicit Handling(const DaemonState& state)
      : keep(state), clients(client_handler_context(state, true)), detached(answering_to(clients, nowhere)) {}

  // What the contexts refer to.
  const DaemonState keep;
  // Where the answers of what an ended connection sent go: nowhere.
  outbound::RelayOutbound nowhere;
  const client::ClientHandlerContext clients;
  const client::ClientHandlerContext detached;
};

RelayWiring::RelayWiring(const DaemonState& state, relay::LineLimits limits)
    : handling_(std::make_shared<Handling>(state)),
      clients(handling_->clients),
      detached(handling_->detached),
      lines(std::make_shared<relay::ClientLines>(
          [handling = std::shared_ptr<const Handling>(handling_)](relay::LineItem item) {
            return handle(handling, std::move(item));
          },
          [sink = state.outbound](const std::string& client_id) {
            outbound::send_close_client(*sink, client_id, kTooMuchWaitingReason);
          },
          limits)),
      dispatch{
          .sink = *state.outbound,
          .pairing = *state.pairing,
          .client_message = [this](std::string client_id, json::Json payload, std::size_t bytes) {
            // Stamped as the link reads it, before it waits for anything.
            const std::uint64_t sent = clients.arrivals->next();
            // The device it authenticated as, or (not yet) one of its own.
            std::string device = pairing::authorized_device_id(*clients.pairing, client_id)
                                     .value_or(outbound::connection_device(client_id));
            return lines->message(std::move(client_id), std::move(device), std::move(payload), sent, bytes);
          },
          .client_disconnect = [this](std::string client_id) {
            // From now on nothing reaches the ended connection, though its
            // line still carries out what it sent.
            pairing::detach_client(*clients.pairing, client_id);
            return lines->disconnect(std::move(client_id));
          },
          .management = clients.management,
      },
      handle_text([this](std::string text) { return relay::handle_relay_text(dispatch, std::move(text)); }) {}

async::Task<void> RelayWiring::handle(std::shared_ptr<const Handling> handling, relay::LineItem item) {
  if (item.kind == relay::LineItem::Kind::End) {
    co_await client::end_client_connection(handling->clients, std::move(item.client_id));
    co_return;
  }
  const client::ClientHandlerContext& context = item.detached ? handling->detached : handling->clients;
  client::Arrival arrival{std::move(item.client_id), item.sent};
  co_await client::handle_client_payload(context, std::move(arrival), std::move(item.payload));
}

async::Task<void> RelayWiring::forget_clients() const {
  clients.management->forget_running();
  relay::ClientLines::LinkEnd ended = co_await lines->end_link();
  for (const std::string& client_id : ended.busy) pairing::detach_client(*clients.pairing, client_id);
  for (std::string& client_id : ended.idle) co_await client::end_client_connection(clients, std::move(client_id));
}

}  // namespace qv::daemon
