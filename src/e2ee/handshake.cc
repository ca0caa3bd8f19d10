#include "e2ee/handshake.h"

#include <string>

#include "core/base64.h"
#include "core/log.h"
#include "e2ee/e2ee_identity.h"
#include "e2ee/key_schedule.h"
#include "e2ee/key_text.h"
#include "e2ee/log_target.h"
#include "outbound/client_senders.h"
#include "protocol/daemon_message.h"

namespace qv::e2ee {
namespace {

using protocol::E2eeErrorReason;

void reject_e2ee_handshake(pairing::PairingContext& pairing, outbound::RelayOutbound& sink, std::string_view client_id,
                           std::string_view device_id, E2eeErrorReason reason, std::string_view close_code,
                           std::string_view detail) {
  pairing::warn_client_refusal(pairing, kRelayLogTarget, std::string(detail) + "; closing", client_id,
                               {{"client_id", client_id}, {"device_id", device_id}});
  outbound::send_admission_reply(sink, client_id, protocol::to_client::E2eeError{reason});
  outbound::send_close_client(sink, client_id, close_code);
  pairing::forget_client(pairing, client_id);
}

}  // namespace

void respond_e2ee_handshake(pairing::PairingContext& pairing, const E2eeContext* e2ee, outbound::RelayOutbound& sink,
                            std::string_view client_id, std::string_view device_id, std::string_view eph_pub) {
  auto reject = [&](E2eeErrorReason reason, std::string_view close_code, std::string_view detail) {
    reject_e2ee_handshake(pairing, sink, client_id, device_id, reason, close_code, detail);
  };
  constexpr std::string_view kBadHandshake = "e2ee_bad_handshake";

  if (pairing::has_e2ee_channel(*pairing.e2ee_channels, client_id)) {
    return reject(E2eeErrorReason::BadHandshake, kBadHandshake, "second e2ee_hs1 on an established channel");
  }
  const std::optional<std::string> stored_key = pairing::enrolled_device_pubkey(pairing, device_id);
  if (!stored_key) {
    return reject(E2eeErrorReason::NotEnrolled, "e2ee_not_enrolled", "e2ee_hs1 for a device without e2ee enrollment");
  }
  auto device_static = decode_key_text(*stored_key);
  auto device_ephemeral = decode_key_text(eph_pub);
  if (!device_static || !device_ephemeral) {
    return reject(E2eeErrorReason::BadHandshake, kBadHandshake, "undecodable e2ee_hs1 key material");
  }
  // Read at every handshake, never kept: a rotation takes effect at once.
  std::optional<E2eeIdentity> identity;
  if (e2ee != nullptr) {
    if (auto loaded = load_e2ee_identity(e2ee->identity_path)) identity = std::move(*loaded);
  }
  if (!identity) {
    return reject(E2eeErrorReason::BadHandshake, kBadHandshake, "e2ee identity unavailable for handshake");
  }

  const core::X25519KeyPair ephemeral = generate_ephemeral_keypair();
  auto keys = derive_e2ee_session_keys(*identity, ephemeral, device_static->bytes(), device_ephemeral->bytes(),
                                       device_id);
  if (!keys) return reject(E2eeErrorReason::BadHandshake, kBadHandshake, "e2ee session derivation failed");
  const core::Sha256Digest confirm = e2ee_confirm_tag(keys->daemon_to_device_key, keys->transcript_hash);

  pairing::register_e2ee_channel(*pairing.e2ee_channels, std::string(client_id), std::string(device_id),
                                 pairing::E2eeKeyState{.send_key = keys->daemon_to_device_key,
                                                       .recv_key = keys->device_to_daemon_key});
  core::log::info(kRelayLogTarget, "e2ee channel established", {{"client_id", client_id}, {"device_id", device_id}});
  outbound::send_admission_reply(sink, client_id,
                                 protocol::to_client::E2eeHs2{.eph_pub = core::base64url_encode(ephemeral.public_key),
                                                              .confirm = core::base64url_encode(confirm)});
}

}  // namespace qv::e2ee
