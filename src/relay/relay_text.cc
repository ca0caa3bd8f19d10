#include "relay/relay_text.h"

#include "core/log.h"
#include "pairing/relay_pairing.h"
#include "protocol/read_error.h"
#include "relay/relay_rest.h"
#include "relay/log_target.h"

namespace qv::relay {

async::Task<void> handle_relay_text(const RelayDispatch& dispatch, std::string text) {
  namespace type = protocol::envelope_type;
  auto parsed = protocol::parse_relay_envelope(text);
  if (!parsed) {
    core::log::debug(kLogTarget, "unparseable relay envelope; ignoring",
                     {{"error", protocol::loggable_error_text(parsed.error())}});
    co_return;
  }
  protocol::RelayEnvelope envelope = std::move(*parsed);
  const std::size_t bytes = text.size();
  text = {};  // a frame may be tens of megabytes; the envelope holds what is needed
  if (pairing::handle_relay_pairing_envelope(dispatch.pairing, dispatch.sink, envelope)) co_return;

  if (envelope.type == type::kClientMessage) {
    if (!envelope.client_id || !envelope.payload) co_return;
    co_await dispatch.client_message(std::move(*envelope.client_id), std::move(*envelope.payload), bytes);
  } else if (envelope.type == type::kClientDisconnect) {
    if (envelope.client_id) {
      core::log::debug(kLogTarget, "client disconnected", {{"client_id", *envelope.client_id}});
      co_await dispatch.client_disconnect(std::move(*envelope.client_id));
    } else {
      core::log::debug(kLogTarget, "client disconnected");
    }
  } else if (envelope.type == type::kRelayConfig) {
    core::log::debug(kLogTarget, "received relay_config (ignored in this phase)");
  } else if (envelope.type == type::kRestRequest) {
    co_await handle_relay_rest_request(dispatch, std::move(envelope));
  } else {
    core::log::debug(kLogTarget, "unhandled relay envelope type", {{"envelope_type", envelope.type}});
  }
}

}  // namespace qv::relay
