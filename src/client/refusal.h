// How the gate turns a client away. Every refusal is, in this order: a WARN,
// at most one `e2ee_error` that the client can read without a channel, a
// request to the relay to close the connection, and for end-to-end-encryption
// faults the client forgotten (its channel and authorization gone). A refusal
// touches no other client.
//
// A client refused again and again (a phone that keeps sending, a relay that
// floods) is logged for its first refusal, then at most once a minute, that
// line counting the refusals left out since (`unlogged`).
#pragma once

#include <optional>
#include <string_view>

#include "outbound/relay_outbound.h"
#include "protocol/daemon_message.h"

namespace qv::pairing {
struct PairingContext;
}

namespace qv::client {

enum class Refusal {
  NestedFrame,           // an `enc` or `e2ee_hs1` inside an `enc`
  SealedAuthRefused,     // a sealed `auth` that is not the channel's device
  SealedRestBeforeAuth,  // a sealed `rest_request` of a client not authorized
  EncWithoutChannel,     // an `enc` with no handshake behind it
  FrameDidNotOpen,       // an `enc` that does not decode or open
  PlaintextOnChannel,    // any plaintext message once a channel exists
  PlaintextAuthEnrolled, // a plaintext `auth` of a device enrolled for encryption
  PlaintextRest,         // a plaintext `rest_request`
  BeforeAuth,            // an ordinary message of a client not authorized
  AuthRefused,           // a plaintext `auth` whose credential fails
};

struct RefusalRow {
  std::string_view log;                              // WARN text
  std::optional<protocol::E2eeErrorReason> reply;    // the `e2ee_error` sent first
  std::string_view close_reason;
  bool forget = false;
};

const RefusalRow& refusal_row(Refusal refusal);

// Logs, replies, asks the relay to close and forgets, as the row says.
void refuse_client(outbound::RelayOutbound& sink, pairing::PairingContext& pairing, std::string_view client_id,
                   Refusal refusal);

}  // namespace qv::client
