// The admission gate and the dispatch of admitted messages.
//
// Admission state lives only in the pairing context's client tables (auth
// flags, devices, channels); a call keeps nothing. The first rule that applies
// decides; a message opened from a sealed frame is handled by a nested call
// that runs inside the outer one.
#include "client/client_handler.h"

#include <optional>
#include <utility>
#include <variant>

#include "client/arms.h"
#include "client/client_authed.h"
#include "client/refusal.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/secret.h"
#include "e2ee/handshake.h"
#include "e2ee/sealed_frame.h"
#include "outbound/client_senders.h"
#include "pairing/pairing_context.h"
#include "protocol/read_error.h"

namespace qv::client {
namespace {

// `auth`, `e2ee_hs1`, `enc` and `rest_request`: messages of the gate itself
// (a `rest_request` is served only from a sealed frame).
bool is_admission_message(const protocol::ClientToDaemon& m) {
  return std::holds_alternative<msg::Auth>(m) || std::holds_alternative<msg::E2eeHs1>(m) ||
         std::holds_alternative<msg::Enc>(m) || std::holds_alternative<msg::RestRequest>(m);
}

struct Dispatch {
  const ClientHandlerContext& context;
  const Sender& from;

  template <class M>
  async::Task<void> operator()(M& m) const {
    return serve(context, from, std::move(m));
  }
  // Only a connection without a gate gets here with these; they mean nothing there.
  async::Task<void> operator()(msg::Auth&) const { co_return; }
  async::Task<void> operator()(msg::E2eeHs1&) const { co_return; }
  async::Task<void> operator()(msg::Enc&) const { co_return; }
  async::Task<void> operator()(msg::RestRequest&) const { co_return; }
};

// The message is served for the connection that holds the id now, the one
// its frame came from (a caller hands on a connection's next frame only once
// this one is handled): its admission goes with every reply and every
// address kept to answer it later. Its device is the one the connection
// authenticated as.
Sender sender_of(const ClientHandlerContext& context, const Arrival& arrival) {
  Sender from{.connection = context.sink.connection_of(arrival.client_id), .device = {}, .sent = arrival.sent};
  std::optional<std::string> device;
  if (context.pairing != nullptr) device = pairing::authorized_device_id(*context.pairing, arrival.client_id);
  if (device) {
    from.device = std::move(*device);
  } else if (context.pairing == nullptr && !context.device.empty()) {
    from.device = context.device;
  } else {
    from.device = outbound::connection_device(arrival.client_id);
  }
  return from;
}

async::Task<void> dispatch(const ClientHandlerContext& context, const Arrival& arrival,
                           protocol::ClientToDaemon& message) {
  const Sender from = sender_of(context, arrival);
  co_await std::visit(Dispatch{context, from}, message);
}

// A sealed `auth`: it must name exactly the device whose key opened the channel.
void authorize_sealed(const ClientHandlerContext& context, pairing::PairingContext& pairing,
                      const std::string& client_id, const msg::Auth& auth) {
  std::optional<std::string> device_id = pairing::e2ee_channel_device_id(*pairing.e2ee_channels, client_id);
  if (!device_id || !pairing::authorize_sealed_client(pairing, client_id, auth.credential, *device_id)) {
    refuse_client(context.sink, pairing, client_id, Refusal::SealedAuthRefused);
    return;
  }
  core::log::info(kLogTarget, "e2ee relay client authorized", {{"client_id", client_id}});
  outbound::send_to_client(context.sink, context.sink.connection_of(client_id), protocol::to_client::AuthOk{});
  send_client_authed(context.sink, pairing, client_id);
}

// A plaintext `auth` of a client without a channel. A device enrolled for
// end-to-end encryption must come through its channel, valid credential or not.
// The credential is verified once: each verification saves the store.
void authorize_plaintext(const ClientHandlerContext& context, pairing::PairingContext& pairing,
                         const std::string& client_id, const msg::Auth& auth) {
  std::optional<pairing::VerifiedDevice> device = pairing::verify_device_credential(pairing, auth.credential);
  if (device && pairing::enrolled_device_pubkey(pairing, device->device_id)) {
    refuse_client(context.sink, pairing, client_id, Refusal::PlaintextAuthEnrolled);
    return;
  }
  if (!pairing::record_client_authorization(pairing, client_id, std::move(device))) {
    refuse_client(context.sink, pairing, client_id, Refusal::AuthRefused);
    return;
  }
  core::log::info(kLogTarget, "relay client authorized", {{"client_id", client_id}});
  send_client_authed(context.sink, pairing, client_id);
}

// Opens the frame under the client's channel and reads what it holds; none
// after a refusal or an unreadable plaintext.
std::optional<protocol::ClientToDaemon> open_frame(const ClientHandlerContext& context,
                                                   pairing::PairingContext& pairing, const std::string& client_id,
                                                   const msg::Enc& frame) {
  pairing::E2eeKeyHandle keys = pairing::find_e2ee_channel(*pairing.e2ee_channels, client_id);
  if (!keys) {
    refuse_client(context.sink, pairing, client_id, Refusal::EncWithoutChannel);
    return std::nullopt;
  }
  auto sealed = core::base64url_decode(frame.c);
  std::optional<core::ByteView> bytes;
  if (sealed) bytes = core::ByteView(*sealed);
  std::optional<core::Bytes> plaintext = e2ee::open_sealed_frame(bytes, keys, frame.n);
  if (!plaintext) {
    refuse_client(context.sink, pairing, client_id, Refusal::FrameDidNotOpen);
    return std::nullopt;
  }
  auto inner = protocol::parse_client_to_daemon_bytes(
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  // The plaintext may hold a credential.
  core::secure_wipe(*plaintext);
  if (!inner) {
    // The counter has moved on: the next frame carries the following one.
    core::log::debug(kLogTarget, "unsupported sealed client message; ignoring",
                     {{"error", protocol::loggable_error_text(inner.error())}});
    return std::nullopt;
  }
  return std::move(*inner);
}

}  // namespace

async::Task<void> handle_client_message(const ClientHandlerContext& context, Arrival arrival,
                                        protocol::ClientToDaemon message, bool nested) {
  if (context.pairing == nullptr) {
    if (!is_admission_message(message)) co_await dispatch(context, arrival, message);
    co_return;
  }
  const std::string& client_id = arrival.client_id;
  pairing::PairingContext& pairing = *context.pairing;

  if (nested) {
    if (std::holds_alternative<msg::E2eeHs1>(message) || std::holds_alternative<msg::Enc>(message)) {
      refuse_client(context.sink, pairing, client_id, Refusal::NestedFrame);
      co_return;
    }
    if (auto* auth = std::get_if<msg::Auth>(&message)) {
      authorize_sealed(context, pairing, client_id, *auth);
      co_return;
    }
    if (auto* request = std::get_if<msg::RestRequest>(&message)) {
      if (!pairing::is_client_authorized(pairing, client_id)) {
        refuse_client(context.sink, pairing, client_id, Refusal::SealedRestBeforeAuth);
        co_return;
      }
      const Sender from = sender_of(context, arrival);
      co_await serve(context, from, std::move(*request));
      co_return;
    }
  } else {
    if (auto* hs1 = std::get_if<msg::E2eeHs1>(&message)) {
      e2ee::respond_e2ee_handshake(pairing, context.e2ee, context.sink, client_id, hs1->device_id, hs1->eph_pub);
      co_return;
    }
    if (auto* frame = std::get_if<msg::Enc>(&message)) {
      std::optional<protocol::ClientToDaemon> inner = open_frame(context, pairing, client_id, *frame);
      if (inner) co_await handle_client_message(context, arrival, std::move(*inner), true);
      co_return;
    }
    if (pairing::has_e2ee_channel(*pairing.e2ee_channels, client_id)) {
      refuse_client(context.sink, pairing, client_id, Refusal::PlaintextOnChannel);
      co_return;
    }
    if (auto* auth = std::get_if<msg::Auth>(&message)) {
      authorize_plaintext(context, pairing, client_id, *auth);
      co_return;
    }
    if (std::holds_alternative<msg::RestRequest>(message)) {
      refuse_client(context.sink, pairing, client_id, Refusal::PlaintextRest);
      co_return;
    }
  }

  if (!pairing::is_client_authorized(pairing, client_id)) {
    refuse_client(context.sink, pairing, client_id, Refusal::BeforeAuth);
    co_return;
  }
  co_await dispatch(context, arrival, message);
}

async::Task<void> handle_client_payload(const ClientHandlerContext& context, Arrival arrival, json::Json payload) {
  auto message = protocol::client_to_daemon_from_value(std::move(payload));
  if (!message) {
    core::log::debug(kLogTarget, "unsupported client message; ignoring",
                     {{"error", protocol::loggable_error_text(message.error())}});
    co_return;
  }
  co_await handle_client_message(context, std::move(arrival), std::move(*message));
}

}  // namespace qv::client
