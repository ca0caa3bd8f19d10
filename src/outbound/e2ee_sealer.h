// The hook through which the sink decides, for every message it queues, how
// the message leaves: sealed for a client that holds an end-to-end-encryption
// channel, as it is, or not at all. The pairing context implements it over
// its client tables; the sink only needs these calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "outbound/ws_message.h"

namespace qv::outbound {

class E2eeSealer {
 public:
  virtual ~E2eeSealer() = default;

  // The message to send: sealed when it is meant for a client with an
  // established channel, otherwise the message as it was. Must not fail and
  // must not call back into the sink (it runs under the sink's sender lock).
  virtual WsMessage seal_for_e2ee_client(WsMessage message) = 0;

  // The one decision every message to a client goes through, made when the
  // sink queues it: sealed, as it is, or none (it must not leave at all: its
  // client is not admitted on the current connection). The same rules as
  // above for what must not fail or call back.
  virtual std::optional<WsMessage> prepare(WsMessage message) { return seal_for_e2ee_client(std::move(message)); }

  // The current admission of the client's connection (see
  // WsMessage::admission); 0 when it is not admitted or nothing tells.
  virtual std::uint64_t admission_of(std::string_view /*client_id*/) const { return 0; }

  // Asked by a connection's writer as it takes a message the decision above
  // let out (one with a Delivery): whether that connection is still
  // admitted. Called often: it must be cheap, and must not call into the sink.
  virtual bool still_deliverable(const WsMessage& /*message*/) const { return true; }
};

}  // namespace qv::outbound
