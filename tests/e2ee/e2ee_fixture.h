// A daemon run's end-to-end-encryption pieces for tests: a pairing context
// whose store lives in a temporary data folder, a minted identity, the run's
// context, and a plugged sink that seals through the channel table. The
// device side of the handshake is computed here from the protocol itself,
// with the core's primitives, as a phone would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/aead.h"
#include "core/base64.h"
#include "core/sha256.h"
#include "core/x25519.h"
#include "e2ee/channel_sealer.h"
#include "e2ee/e2ee_context.h"
#include "e2ee/e2ee_identity.h"
#include "e2ee/e2ee_labels.h"
#include "e2ee/sealed_frame.h"
#include "json/json.h"
#include "json/reader.h"
#include "json/writer.h"
#include "outbound/sink_fixture.h"
#include "pairing/pairing_context.h"
#include "support/temp_dir.h"

namespace qv::e2ee::testing {

// The device's half of a channel, with the roles mirrored.
struct DeviceKeys {
  core::SecretKey device_to_daemon_key;
  core::SecretKey daemon_to_device_key;
  core::Sha256Digest transcript_hash{};
};

inline core::SecretKey dh(const core::SecretKey& secret, const core::X25519PublicKey& peer) {
  return core::x25519_shared_secret(secret, peer).value();
}

inline DeviceKeys device_keys(const core::X25519KeyPair& device_static, const core::X25519KeyPair& device_ephemeral,
                              const core::X25519PublicKey& daemon_identity, const core::X25519PublicKey& daemon_ephemeral,
                              std::string_view device_id) {
  core::Bytes ikm;
  for (const auto& term : {dh(device_ephemeral.secret, daemon_ephemeral), dh(device_static.secret, daemon_ephemeral),
                           dh(device_ephemeral.secret, daemon_identity)}) {
    ikm.insert(ikm.end(), term.bytes().begin(), term.bytes().end());
  }
  core::Bytes transcript = core::to_bytes(E2EE_TRANSCRIPT_LABEL);
  transcript.insert(transcript.end(), device_id.begin(), device_id.end());
  for (const auto& key : {daemon_identity, device_static.public_key, device_ephemeral.public_key, daemon_ephemeral}) {
    transcript.insert(transcript.end(), key.begin(), key.end());
  }
  DeviceKeys keys;
  keys.transcript_hash = core::sha256(transcript);
  core::Bytes okm = core::hkdf_sha256(ikm, keys.transcript_hash, core::as_bytes(E2EE_KEYS_LABEL), 64).value();
  std::copy(okm.begin(), okm.begin() + 32, keys.device_to_daemon_key.mutable_bytes().begin());
  std::copy(okm.begin() + 32, okm.end(), keys.daemon_to_device_key.mutable_bytes().begin());
  return keys;
}

inline core::X25519PublicKey key32(std::string_view text) {
  core::Bytes bytes = core::base64url_decode(text).value();
  core::X25519PublicKey out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The phone's sealing of a JSON message: what it sends as {"t":"enc","n","c"}.
inline std::string device_seal(const DeviceKeys& keys, std::uint64_t n, std::string_view plaintext) {
  return core::base64url_encode(core::chacha20poly1305_seal(keys.device_to_daemon_key, e2ee_nonce(FrameKind::Json, n),
                                                            core::as_bytes(plaintext), kJsonPayloadAad)
                                    .value());
}

// The phone's opening of a sealed JSON payload from the daemon.
inline std::optional<std::string> device_open(const DeviceKeys& keys, const json::Json& enc) {
  auto sealed = core::base64url_decode(enc.at("c").get<std::string>());
  if (!sealed) return std::nullopt;
  auto plain = core::chacha20poly1305_open(keys.daemon_to_device_key,
                                           e2ee_nonce(FrameKind::Json, enc.at("n").get<std::uint64_t>()), *sealed,
                                           kJsonPayloadAad);
  if (!plain) return std::nullopt;
  return core::to_string(*plain);
}

struct EnrolledDevice {
  std::string device_id;
  core::X25519KeyPair static_key;
};

class E2eeRun {
 public:
  E2eeRun() {
    pairing = std::make_shared<pairing::PairingContext>(
        "qv-test", "test machine", pairing::PairingStore{dir.path() / "pairings.json", {}});
    context = new_e2ee_context(dir.path(), pairing, "quillvane::relay");
    identity = std::move(mint_e2ee_identity(context->identity_path).value());
    set_outbound_e2ee_channels(*out.sink, make_e2ee_sealer(pairing));
  }

  // A paired device; enrolled for end-to-end encryption unless told otherwise.
  EnrolledDevice add_device(bool enrolled = true) {
    EnrolledDevice device{{}, core::x25519_generate().value()};
    const std::string pub = core::base64url_encode(device.static_key.public_key);
    auto store = pairing->store.lock();
    auto minted = pairing::mint_device_credential(*store, pairing::ProfileType::Relay, "phone", std::nullopt).value();
    device.device_id = minted.device.device_id;
    if (enrolled) pairing::enable_device_e2ee(*store, device.device_id, pub).value();
    return device;
  }

  // The queued envelopes, parsed (text messages only).
  std::vector<json::Json> envelopes() {
    std::vector<json::Json> out_envelopes;
    for (auto& m : out.drain()) out_envelopes.push_back(json::parse(m.data).value());
    return out_envelopes;
  }

  test_support::TempDir dir;
  std::shared_ptr<pairing::PairingContext> pairing;
  SharedE2eeContext context;
  E2eeIdentity identity;
  outbound::testing::PluggedSink out;
};

}  // namespace qv::e2ee::testing
