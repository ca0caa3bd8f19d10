#include "relay/push_tokens.h"

#include <optional>

#include "core/log.h"
#include "outbound/client_senders.h"
#include "pairing/pairing_context.h"
#include "protocol/relay_envelope.h"
#include "relay/log_target.h"

namespace qv::relay {
namespace {

std::optional<std::string> device_of(const pairing::PairingContext* pairing, std::string_view client_id) {
  if (pairing == nullptr) return std::nullopt;
  return pairing::authorized_device_id(*pairing, client_id);
}

}  // namespace

void register_push_token(outbound::RelayOutbound& sink, const pairing::PairingContext* pairing,
                         std::string_view client_id, std::string token, protocol::PushPlatform platform) {
  auto device_id = device_of(pairing, client_id);
  if (!device_id) {
    core::log::debug(kLogTarget, "register_push_token without an authenticated device_id; ignored",
                     {{"client_id", client_id}});
    return;
  }
  json::Json payload = json::Json::object();
  payload["device_id"] = std::move(*device_id);
  payload["token"] = std::move(token);
  payload["platform"] = protocol::push_platform_to_json(platform);
  outbound::send_relay_control(sink, protocol::envelope_type::kPushRegister, std::move(payload));
  core::log::debug(kLogTarget, "push token registered with relay", {{"client_id", client_id}});
}

void unregister_push_token(outbound::RelayOutbound& sink, const pairing::PairingContext* pairing,
                           std::string_view client_id) {
  auto device_id = device_of(pairing, client_id);
  if (!device_id) return;
  json::Json payload = json::Json::object();
  payload["device_id"] = std::move(*device_id);
  outbound::send_relay_control(sink, protocol::envelope_type::kPushUnregister, std::move(payload));
}

}  // namespace qv::relay
