// The relay's notice that a connection authenticated as a paired device.
#pragma once

#include <string_view>

#include "outbound/relay_outbound.h"

namespace qv::pairing {
struct PairingContext;
}

namespace qv::client {

// {"type":"client_authed","payload":{"client_id","device_id"}}, never sealed;
// nothing when the client has no recorded device.
void send_client_authed(outbound::RelayOutbound& sink, const pairing::PairingContext& pairing,
                        std::string_view client_id);

}  // namespace qv::client
