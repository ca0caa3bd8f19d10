#include "client/client_authed.h"

#include <optional>
#include <string>

#include "json/json.h"
#include "outbound/client_senders.h"
#include "pairing/pairing_context.h"
#include "protocol/relay_envelope.h"

namespace qv::client {

void send_client_authed(outbound::RelayOutbound& sink, const pairing::PairingContext& pairing,
                        std::string_view client_id) {
  std::optional<std::string> device_id = pairing::authorized_device_id(pairing, client_id);
  if (!device_id) return;
  json::Json payload = json::Json::object();
  payload["client_id"] = std::string(client_id);
  payload["device_id"] = std::move(*device_id);
  outbound::send_relay_control(sink, protocol::envelope_type::kClientAuthed, std::move(payload));
}

}  // namespace qv::client
