// The device messages: push tokens go to the relay, enrollment is not served
// by this build yet (answered "no_ceremony", so a phone never waits), and a
// sealed management request goes through the request router.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "client/arms.h"
#include "outbound/client_senders.h"
#include "outbound/daemon_message.h"
#include "protocol/relay_envelope.h"
#include "relay/push_tokens.h"
#include "router/dispatch.h"

namespace qv::client {

async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::RegisterPushToken m) {
  relay::register_push_token(c.sink, c.pairing, client_id, std::move(m.token), m.platform);
  co_return;
}
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::UnregisterPushToken) {
  relay::unregister_push_token(c.sink, c.pairing, client_id);
  co_return;
}

async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::E2eeEnroll) {
  outbound::send_to_client(c.sink, client_id, protocol::to_client::E2eeEnrollError{protocol::EnrollOutcome::NoCeremony});
  co_return;
}

// Only a sealed frame of an authorized client gets here, so the router is
// asked without a credential.
async::Task<void> serve(const ClientHandlerContext& c, const std::string& client_id, msg::RestRequest m) {
  protocol::RestRequest request{
      .method = std::move(m.method),
      .path = std::move(m.path),
      .query = std::move(m.query).value_or(std::map<std::string, std::string>{}),
      .body = std::move(m.body),
      .credential = std::nullopt,
  };
  protocol::RestResponse answer = co_await router::dispatch_management_request(c.sessions, std::move(request));
  outbound::send_to_client(
      c.sink, client_id,
      protocol::to_client::RestResponse{.id = std::move(m.id), .status = answer.status, .body = std::move(answer.body)});
}

}  // namespace qv::client
