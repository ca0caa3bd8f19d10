// The outbound sink's sealing hook over the run's channel table: a
// "daemon_message" envelope for a client with a channel leaves with its
// payload sealed as {"t":"enc","n","c"}, and a binary history frame for such a
// client leaves sealed whole inside a new frame; everything else passes
// unchanged, byte for byte.
//
//   set_outbound_e2ee_channels(*sink, make_e2ee_sealer(context->e2ee_channels));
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

// Whether the message is for a client id whose channel was taken away (and
// no new one opened): such a message must not leave at all, except the
// handshake's replies. One atomic read while no id is retired.
bool withheld_from_retired_channel(const outbound::WsMessage& message, const pairing::E2eeChannelTable& table);

class E2eeChannelSealer final : public outbound::E2eeSealer {
 public:
  explicit E2eeChannelSealer(pairing::SharedE2eeChannelTable table) : table_(std::move(table)) {}
  outbound::WsMessage seal_for_e2ee_client(outbound::WsMessage message) override {
    return e2ee::seal_for_e2ee_client(std::move(message), *table_);
  }
  std::optional<outbound::WsMessage> seal_or_withhold(outbound::WsMessage message) override {
    if (withheld_from_retired_channel(message, *table_)) return std::nullopt;
    return e2ee::seal_for_e2ee_client(std::move(message), *table_);
  }

 private:
  pairing::SharedE2eeChannelTable table_;
};

inline std::shared_ptr<outbound::E2eeSealer> make_e2ee_sealer(pairing::SharedE2eeChannelTable table) {
  return std::make_shared<E2eeChannelSealer>(std::move(table));
}

}  // namespace qv::e2ee
