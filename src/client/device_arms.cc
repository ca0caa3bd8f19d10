// The device messages: push tokens go to the relay, enrollment is checked
// against the pending ceremony, and a sealed management request goes through
// the request router.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "client/arms.h"
#include "e2ee/e2ee_context.h"
#include "e2ee/e2ee_identity.h"
#include "e2ee/enrollment.h"
#include "outbound/client_senders.h"
#include "outbound/daemon_message.h"
#include "pairing/pairing_context.h"
#include "protocol/relay_envelope.h"
#include "relay/push_tokens.h"

namespace qv::client {
namespace {

// The phone's answer: the verification words, or why not. Without a context
// or a loadable identity there is nothing to enroll against; the load error
// is the ceremony's and status's to report, not the phone's.
std::expected<std::vector<std::string>, protocol::EnrollOutcome> enroll(const e2ee::E2eeContext* context,
                                                                       const msg::E2eeEnroll& m) {
  if (context == nullptr) return std::unexpected(protocol::EnrollOutcome::NoCeremony);
  auto identity = e2ee::load_e2ee_identity(context->identity_path);
  if (!identity || !*identity) return std::unexpected(protocol::EnrollOutcome::NoCeremony);
  // The message names the device: the MAC binds its id and key, whichever
  // device this connection authenticated as.
  return e2ee::verify_e2ee_enrollment(*context, **identity, m.device_id, m.device_pubkey, m.mac);
}

}  // namespace

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::RegisterPushToken m) {
  relay::register_push_token(c.sink, c.pairing, from.connection.client_id, std::move(m.token), m.platform);
  co_return;
}
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::UnregisterPushToken) {
  relay::unregister_push_token(c.sink, c.pairing, from.connection.client_id);
  co_return;
}

async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::E2eeEnroll m) {
  auto words = enroll(c.e2ee, m);
  if (words) {
    outbound::send_to_client(c.sink, from.connection, protocol::to_client::E2eeEnrollOk{std::move(*words)});
  } else {
    outbound::send_to_client(c.sink, from.connection, protocol::to_client::E2eeEnrollError{words.error()});
  }
  co_return;
}

// Only a sealed frame of an authorized client gets here, so the router is
// asked without a credential. It waits in the queue of the device the
// client authenticated as, behind that device's earlier requests (whichever
// connection carried them), and the connection's next message waits for it.
async::Task<void> serve(const ClientHandlerContext& c, const Sender& from, msg::RestRequest m) {
  protocol::RestRequest request{
      .method = std::move(m.method),
      .path = std::move(m.path),
      .query = std::move(m.query).value_or(std::map<std::string, std::string>{}),
      .body = std::move(m.body),
      .credential = std::nullopt,
  };
  // Named before the co_await: g++ 12 mis-destroys a temporary built in
  // the full expression that awaits.
  relay::ManagementAnswer reply = [client = from.connection, id = std::move(m.id)](outbound::RelayOutbound& sink,
                                                                 protocol::WrittenRestResponse answer) {
    outbound::send_rest_response(sink, client, id, answer);
  };
  co_await c.management->carry_out(from, std::move(request), std::move(reply));
}

}  // namespace qv::client
