// Pairing a phone through the relay. A waiting `quillvane pair` begins a
// pairing: the daemon sends "pair_begin" and the relay answers with the
// pairing id and code ("pair_pending"), later with a phone's claim
// ("pair_claim") or the end of the pairing ("pair_expired").
//
// A claim is honoured only for a pairing that a `quillvane pair` still waits
// on: a pairing id the relay announced for a live request that was not yet
// claimed, expired or dropped. Any other claim (a repeated one, one for an id
// never issued, one after the tool went away) is refused with "pair_reject"
// and adds no device, so a closed pairing screen really closes pairing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "async/channel.h"
#include "outbound/relay_outbound.h"
#include "pairing/pairing_context.h"
#include "pairing/pairing_events.h"
#include "protocol/relay_envelope.h"

namespace qv::pairing {

inline constexpr std::string_view kPairingLogTarget = "quillvane::pairing";

struct RelayPairingRequest {
  std::string request_id;  // a new v4 UUID, the "pair_begin" envelope's id
  async::Receiver<RelayPairingEvent> events;
};

// Registers a waiter under a new request id and asks the relay for a code
// ({"id":request id,"type":"pair_begin","payload":{"machine_name","ttl_s"}}).
// Nothing is reported when the envelope cannot reach the relay: no event
// ever arrives.
RelayPairingRequest begin_relay_pairing(PairingContext& context, outbound::RelayOutbound& sink,
                                        std::uint64_t ttl_s);

// At the end of a run, while its runtime still runs: every waiting pairing
// conversation sees its channel close and ends, so none is left parked on a
// channel whose sender the context itself holds.
void drop_all_relay_pairing_waiters(PairingContext& context);

// True for "pair_pending", "pair_claim" and "pair_expired" (compared
// exactly), whatever became of them; false, touching nothing, for any other
// type. Runs on the relay link's task, one envelope at a time.
bool handle_relay_pairing_envelope(PairingContext& context, outbound::RelayOutbound& sink,
                                   const protocol::RelayEnvelope& envelope);

}  // namespace qv::pairing
