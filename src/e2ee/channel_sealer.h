// The outbound sink's sealing hook over the run's channel table: a
// "daemon_message" envelope for a client with a channel leaves with its
// payload sealed as {"t":"enc","n","c"}, and a binary history frame for such a
// client leaves sealed whole inside a new frame; everything else passes
// unchanged, byte for byte.
//
//   set_outbound_e2ee_channels(*sink, make_e2ee_sealer(context->e2ee_channels));
//
// The choice of channel is made when the sink queues a message; the seal
// itself (the counter and the cipher) when the message is made ready to
// write, which the relay link does just before writing it.
#pragma once

#include <memory>
#include <optional>

#include "outbound/e2ee_sealer.h"
#include "outbound/ws_message.h"
#include "pairing/e2ee_channel_table.h"

namespace qv::e2ee {

// Never fails and never drops: what does not qualify comes back as it came.
// The handshake's replies (payload "t" "e2ee_hs2" or "e2ee_error") and the
// relay's own envelope types always pass in the clear. Takes the table mutex
// for single lookups, and one key state's mutex for one seal.
outbound::WsMessage seal_for_e2ee_client(outbound::WsMessage message, const pairing::E2eeChannelTable& table);

// The same choice with the seal left pending (outbound::finish_seal makes
// it), or none when the message is for a client id whose channel was taken
// away (and no new one opened): such a message must not leave at all, except
// the handshake's replies; it is logged at DEBUG. One atomic read while no id
// is retired and no client has a channel.
std::optional<outbound::WsMessage> prepare_for_e2ee_client(outbound::WsMessage message,
                                                           const pairing::E2eeChannelTable& table);

class E2eeChannelSealer final : public outbound::E2eeSealer {
 public:
  explicit E2eeChannelSealer(pairing::SharedE2eeChannelTable table) : table_(std::move(table)) {}
  outbound::WsMessage seal_for_e2ee_client(outbound::WsMessage message) override {
    return e2ee::seal_for_e2ee_client(std::move(message), *table_);
  }
  std::optional<outbound::WsMessage> prepare(outbound::WsMessage message) override {
    return prepare_for_e2ee_client(std::move(message), *table_);
  }

 private:
  pairing::SharedE2eeChannelTable table_;
};

inline std::shared_ptr<outbound::E2eeSealer> make_e2ee_sealer(pairing::SharedE2eeChannelTable table) {
  return std::make_shared<E2eeChannelSealer>(std::move(table));
}

}  // namespace qv::e2ee
