#include "relay/relay_rest.h"

#include "core/log.h"
#include "json/writer.h"
#include "pairing/pairing_context.h"
#include "protocol/read_error.h"
#include "relay/log_target.h"

namespace qv::relay {
namespace {

protocol::WrittenRestResponse error_reply(std::uint16_t status, std::string_view code) {
  return protocol::written_rest_response({.status = status, .body = json::Json{{"error", std::string(code)}}});
}

// The device a REST request acts for: paired, not revoked, and not
// enrolled for end-to-end encryption (such a device's credential is never
// accepted in the clear, here as in its own connection). None otherwise.
std::optional<std::string> admitted_device(pairing::PairingContext& pairing,
                                           const std::optional<std::string>& credential) {
  auto device = pairing::verify_device_credential(pairing, credential);
  if (!device || pairing::enrolled_device_pubkey(pairing, device->device_id)) return std::nullopt;
  return std::move(device->device_id);
}

}  // namespace

void send_rest_response(outbound::RelayOutbound& sink, std::string_view request_id,
                        const protocol::WrittenRestResponse& response) {
  // As write_relay_envelope writes the envelope {id, type, payload}.
  std::string text = R"({"id":)";
  json::append_string(text, request_id);
  text += R"(,"type":"rest_response","payload":{)";
  protocol::append_rest_response_members(text, response);
  text += "}}";
  outbound::send_outbound_message(sink, outbound::relay_envelope_message(std::move(text)));
}

async::Task<void> handle_relay_rest_request(const RelayDispatch& dispatch, protocol::RelayEnvelope envelope) {
  if (!envelope.id) {
    core::log::debug(kLogTarget, "received rest_request without id; ignoring");
    co_return;
  }
  std::string id = std::move(*envelope.id);
  if (!envelope.payload || envelope.payload->is_null()) {
    send_rest_response(dispatch.sink, id, error_reply(400, "invalid_rest_request"));
    co_return;
  }
  auto request = protocol::read_rest_request(*envelope.payload);
  if (!request) {
    core::log::debug(kLogTarget, "invalid rest_request payload",
                     {{"error", protocol::loggable_error_text(request.error())}});
    send_rest_response(dispatch.sink, id, error_reply(400, "invalid_rest_request"));
    co_return;
  }
  std::optional<std::string> device = admitted_device(dispatch.pairing, request->credential);
  if (!device) {
    core::log::warn(kLogTarget, "REST request with invalid/absent credential refused");
    send_rest_response(dispatch.sink, id, error_reply(401, "unauthorized"));
    co_return;
  }
  // The router never sees the credential.
  request->credential.reset();
  // Named before the co_await: g++ 12 mis-destroys a temporary built in
  // the full expression that awaits.
  ManagementAnswer reply = [id = std::move(id)](outbound::RelayOutbound& sink, protocol::WrittenRestResponse response) {
    send_rest_response(sink, id, response);
  };
  // The request belongs to no phone connection: its credential names the
  // device whose earlier requests it follows. The link reads on meanwhile.
  const outbound::Sender from{.connection = {}, .device = std::move(*device), .sent = 0};
  co_await dispatch.management->start(from, std::move(*request), std::move(reply));
}

}  // namespace qv::relay
