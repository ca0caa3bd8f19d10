// The hook through which the sink seals messages for clients that hold an
// end-to-end-encryption channel. The pairing context's channel table
// implements it; the sink only needs these calls.
#pragma once

#include <optional>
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

  // Decides, when the message is queued, how it leaves: with a pending seal
  // that `finish_seal` makes (which channel seals it is fixed here, in queue
  // order), as it was, or not at all (none: it is for a client whose channel
  // was taken away, and so may not go in the clear). The same rules as above.
  virtual std::optional<WsMessage> prepare(WsMessage message) { return seal_for_e2ee_client(std::move(message)); }
};

}  // namespace qv::outbound
