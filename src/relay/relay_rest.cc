#include "relay/relay_rest.h"

#include "core/log.h"
#include "pairing/pairing_context.h"
#include "protocol/read_error.h"
#include "relay/log_target.h"

namespace qv::relay {
namespace {

protocol::RestResponse error_reply(std::uint16_t status, std::string_view code) {
  return protocol::RestResponse{.status = status, .body = json::Json{{"error", std::string(code)}}};
}

// The device a REST request may act for: paired, not revoked, and not
// enrolled for end-to-end encryption (such a device's credential is never
// accepted in the clear, here as in its own connection).
bool credential_admitted(pairing::PairingContext& pairing, const std::optional<std::string>& credential) {
  auto device = pairing::verify_device_credential(pairing, credential);
  return device && !pairing::enrolled_device_pubkey(pairing, device->device_id);
}

}  // namespace

void send_rest_response(outbound::RelayOutbound& sink, std::string request_id, protocol::RestResponse response) {
  protocol::RelayEnvelope envelope;
  envelope.id = std::move(request_id);
  envelope.type = std::string(protocol::envelope_type::kRestResponse);
  envelope.payload = protocol::rest_response_to_json(response);
  outbound::send_outbound_message(sink, outbound::text_message(protocol::write_relay_envelope(envelope)));
}

async::Task<void> handle_relay_rest_request(const RelayDispatch& dispatch, protocol::RelayEnvelope envelope) {
  if (!envelope.id) {
    core::log::debug(kLogTarget, "received rest_request without id; ignoring");
    co_return;
  }
  std::string id = std::move(*envelope.id);
  if (!envelope.payload || envelope.payload->is_null()) {
    send_rest_response(dispatch.sink, std::move(id), error_reply(400, "invalid_rest_request"));
    co_return;
  }
  auto request = protocol::read_rest_request(*envelope.payload);
  if (!request) {
    core::log::debug(kLogTarget, "invalid rest_request payload",
                     {{"error", protocol::loggable_error_text(request.error())}});
    send_rest_response(dispatch.sink, std::move(id), error_reply(400, "invalid_rest_request"));
    co_return;
  }
  if (!credential_admitted(dispatch.pairing, request->credential)) {
    core::log::warn(kLogTarget, "REST request with invalid/absent credential refused");
    send_rest_response(dispatch.sink, std::move(id), error_reply(401, "unauthorized"));
    co_return;
  }
  // The router never sees the credential.
  request->credential.reset();
  auto response = co_await dispatch.management(std::move(*request));
  send_rest_response(dispatch.sink, std::move(id), std::move(response));
}

}  // namespace qv::relay
