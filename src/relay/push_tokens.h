// A phone's push token, passed on to the relay (which sends the pushes). The
// client message handler calls these for `register_push_token` and
// `unregister_push_token`; the daemon keeps no copy of a token.
#pragma once

#include <string>
#include <string_view>

#include "outbound/relay_outbound.h"
#include "protocol/client_message.h"

namespace qv::pairing {
struct PairingContext;
}

namespace qv::relay {

// "push_register" {device_id, token, platform} for the device the client
// authenticated as, then DEBUG "push token registered with relay". Without a
// pairing context or a recorded device: DEBUG "register_push_token without an
// authenticated device_id; ignored", nothing sent.
void register_push_token(outbound::RelayOutbound& sink, const pairing::PairingContext* pairing,
                         std::string_view client_id, std::string token, protocol::PushPlatform platform);

// "push_unregister" {device_id}; without a pairing context or a recorded
// device, nothing at all.
void unregister_push_token(outbound::RelayOutbound& sink, const pairing::PairingContext* pairing,
                           std::string_view client_id);

}  // namespace qv::relay
