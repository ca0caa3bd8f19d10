// The daemon's answer to a phone's `e2ee_hs1`: it either opens an
// end-to-end-encryption channel for the client connection and replies
// `e2ee_hs2` {eph_pub, confirm}, or refuses the handshake: a WARN, an
// `e2ee_error` {reason} in the clear, a close request, and the client
// forgotten (its channel and authorization gone).
#pragma once

#include <string_view>

#include "e2ee/e2ee_context.h"
#include "outbound/relay_outbound.h"
#include "pairing/pairing_context.h"

namespace qv::e2ee {

// Runs to its end in one call (the identity is read from its file with
// blocking input on the caller's task). Refusals, checked in this order:
//   a channel already open for the client   -> "bad_handshake" / "e2ee_bad_handshake"
//   the device not enrolled (or revoked)    -> "not_enrolled"  / "e2ee_not_enrolled"
//   a stored or offered key that is not 32 bytes of base64url -> "bad_handshake"
//   no context, or no readable identity     -> "bad_handshake"
//   a refused key agreement                 -> "bad_handshake"
// The channel is registered before `e2ee_hs2` is queued.
void respond_e2ee_handshake(pairing::PairingContext& pairing, const E2eeContext* e2ee, outbound::RelayOutbound& sink,
                            std::string_view client_id, std::string_view device_id, std::string_view eph_pub);

}  // namespace qv::e2ee
