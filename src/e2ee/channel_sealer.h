// The outbound sink's hook over the run's client tables: the one decision
// for every message to a client. A "daemon_message" envelope for a client
// with a channel leaves with its payload sealed as {"t":"enc","n","c"}, and a
// binary history frame for such a client leaves sealed whole inside a new
// frame; one for a client authorized in the clear leaves unchanged, byte for
// byte; one for any other client does not leave. Relay-level envelopes pass
// unchanged.
//
//   set_outbound_e2ee_channels(*sink, make_e2ee_sealer(pairing_context));
//
// Decided and sealed when the sink queues the message, under its sender
// lock, so sealed frames enter the connection in counter order.
#pragma once

#include <memory>
#include <optional>

#include "outbound/e2ee_sealer.h"
#include "outbound/ws_message.h"
#include "pairing/e2ee_channel_table.h"
#include "pairing/pairing_context.h"

namespace qv::e2ee {

// Never fails and never drops: what does not qualify comes back as it came.
// The handshake's replies (payload "t" "e2ee_hs2" or "e2ee_error") and the
// relay's own envelope types always pass in the clear. Takes the table mutex
// for single lookups, and one key state's mutex for one seal.
outbound::WsMessage seal_for_e2ee_client(outbound::WsMessage message, const pairing::E2eeChannelTable& table);

// The outbound decision (pairing::client_outbound): the message sealed, as
// it is, or none when it must not leave (logged at DEBUG with the id and
// admission it was addressed to). Only a message the admission code marked
// as its reply leaves to a client not admitted, in the clear. A client
// message whose target cannot be read, or that carries no admission, does
// not leave either. A message that leaves notes its Delivery.
std::optional<outbound::WsMessage> prepare_for_e2ee_client(outbound::WsMessage message,
                                                           const pairing::PairingContext& pairing);

// For a connection's writer: whether the connection a message was let out to
// (its Delivery) is still admitted; logged at DEBUG when it is not. One
// counter read while no connection has ended since the message was let out.
bool still_deliverable(const outbound::WsMessage& message, const pairing::PairingContext& pairing);

class E2eeChannelSealer final : public outbound::E2eeSealer {
 public:
  explicit E2eeChannelSealer(std::shared_ptr<const pairing::PairingContext> pairing) : pairing_(std::move(pairing)) {}
  outbound::WsMessage seal_for_e2ee_client(outbound::WsMessage message) override {
    return e2ee::seal_for_e2ee_client(std::move(message), *pairing_->e2ee_channels);
  }
  std::optional<outbound::WsMessage> prepare(outbound::WsMessage message) override {
    return prepare_for_e2ee_client(std::move(message), *pairing_);
  }
  std::uint64_t admission_of(std::string_view client_id) const override {
    return pairing::client_admission(*pairing_, client_id);
  }
  bool still_deliverable(const outbound::WsMessage& message) const override {
    return e2ee::still_deliverable(message, *pairing_);
  }

 private:
  std::shared_ptr<const pairing::PairingContext> pairing_;
};

inline std::shared_ptr<outbound::E2eeSealer> make_e2ee_sealer(std::shared_ptr<const pairing::PairingContext> pairing) {
  return std::make_shared<E2eeChannelSealer>(std::move(pairing));
}

}  // namespace qv::e2ee
