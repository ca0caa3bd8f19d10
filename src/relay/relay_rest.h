// A REST-style management request that the relay carries on its own
// ("rest_request"), outside any phone connection. Answered with one
// "rest_response" carrying the request's id, unless it has no id or the
// relay link ends while it runs (the id means nothing on the next); a
// request that reaches the router waits in its device's queue (the device
// its credential names) behind that device's earlier requests, and the
// relay link reads on meanwhile.
#pragma once

#include "async/asio.h"
#include "protocol/relay_envelope.h"
#include "relay/relay_text.h"

namespace qv::relay {

// In order: no id: DEBUG, no answer. No payload: 400. A payload that is not a
// request: DEBUG, 400. A credential that is absent, matches no paired device,
// belongs to a revoked device, or belongs to a device enrolled for
// end-to-end encryption (whose requests travel sealed, inside its own
// connection): WARN, 401, and the router is not called. Otherwise the
// router's answer, unchanged, once the device's queue has carried it out; or
// 503 at once when the device's queue, or what waits in all, is full.
async::Task<void> handle_relay_rest_request(const RelayDispatch& dispatch, protocol::RelayEnvelope envelope);

}  // namespace qv::relay

namespace qv::relay {

// {"id":request id,"type":"rest_response","payload":{"status","body"}}, never sealed.
void send_rest_response(outbound::RelayOutbound& sink, std::string_view request_id,
                        const protocol::WrittenRestResponse& response);

}  // namespace qv::relay
