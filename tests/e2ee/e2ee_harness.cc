// The daemon's end-to-end-encryption side, driven over standard streams by
// the test phone (tests/phone): one JSON command per line in; every message
// the sink queued, then an acknowledgement of the command, as one compact
// JSON line each out. Text messages are {"out": envelope, "text": its text as
// queued}; binary frames
// {"binary": base64url of the frame}.
//
// Commands ("cmd"):
//   mint                          -> {"public_key"}: a new identity file
//   pair {enrolled_pubkey?}       -> {"device_id"}: a paired device, enrolled with the key when given
//   revoke {device_id}
//   hs1 {client_id, device_id, eph_pub}      the handshake responder
//   send {client_id, payload}                a daemon_message through the sink
//   send_binary {client_id, metadata, body}  a binary history frame (body in base64url)
//   enc {client_id, n, c}         -> {"plaintext": text or null}: opens as the client gate does
//   counters {client_id}          -> {"send", "recv"} or {"channel": false}
//   forget {client_id}
//   pubkeys {secrets}             -> {"public_keys"}: X25519 public keys of base64url secrets
//   load_identity {text}          -> {"public_key"} or {"error"}: the text loaded as the identity file
// Argument: the data folder (created by the caller).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "core/base64.h"
#include "e2ee/channel_sealer.h"
#include "e2ee/e2ee_context.h"
#include "e2ee/e2ee_identity.h"
#include "e2ee/handshake.h"
#include "e2ee/key_text.h"
#include "e2ee/sealed_frame.h"
#include "json/reader.h"
#include "json/writer.h"
#include "outbound/daemon_message.h"
#include "outbound/relay_outbound.h"
#include "pairing/pairing_context.h"
#include "records/binary_history.h"

namespace {

using qv::json::Json;
namespace core = qv::core;
namespace e2ee = qv::e2ee;
namespace outbound = qv::outbound;
namespace pairing = qv::pairing;

void print(const Json& line) {
  std::string text = qv::json::dump(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The sealing alone, without the decision of who is admitted: the suite
// checks sealed frames, and addresses clients that never authenticate.
struct SealOnly final : outbound::E2eeSealer {
  explicit SealOnly(pairing::SharedE2eeChannelTable table) : table(std::move(table)) {}
  outbound::WsMessage seal_for_e2ee_client(outbound::WsMessage message) override {
    return e2ee::seal_for_e2ee_client(std::move(message), *table);
  }
  pairing::SharedE2eeChannelTable table;
};

struct Harness {
  explicit Harness(const std::filesystem::path& data) {
    context = std::make_shared<pairing::PairingContext>("qv-harness", "harness machine",
                                                        pairing::PairingStore{data / "pairings.json", {}});
    e2ee_context = e2ee::new_e2ee_context(data, context, "quillvane::relay");
    auto [tx, rx] = qv::async::make_channel<outbound::WsMessage>();
    receiver.emplace(std::move(rx));
    outbound::replug_relay_outbound(sink, std::move(tx));
    outbound::set_outbound_e2ee_channels(sink, std::make_shared<SealOnly>(context->e2ee_channels));
  }

  void flush_sink() {
    while (auto message = receiver->try_recv()) {
      if (message->kind == outbound::WsKind::Binary) {
        print(Json{{"binary", core::base64url_encode(core::as_bytes(message->data))}});
      } else {
        auto envelope = qv::json::parse(message->data);
        print(Json{{"out", envelope ? *envelope : Json(nullptr)}, {"text", message->data}});
      }
    }
  }

  Json run(const std::string& cmd, const Json& c) {
    Json ack{{"ack", cmd}};
    if (cmd == "mint") {
      auto identity = e2ee::mint_e2ee_identity(e2ee_context->identity_path);
      if (!identity) throw std::runtime_error(identity.error().message());
      ack["public_key"] = core::base64url_encode(identity->public_key);
    } else if (cmd == "pair") {
      auto store = context->store.lock();
      auto minted = pairing::mint_device_credential(*store, pairing::ProfileType::Relay, "test phone", std::nullopt);
      if (!minted) throw std::runtime_error(minted.error().message());
      if (c.contains("enrolled_pubkey")) {
        auto enabled = pairing::enable_device_e2ee(*store, minted->device.device_id,
                                                   c["enrolled_pubkey"].get<std::string>());
        if (!enabled) throw std::runtime_error(enabled.error().message());
      }
      ack["device_id"] = minted->device.device_id;
    } else if (cmd == "revoke") {
      for (auto& device : context->store.lock()->devices) {
        if (device.device_id == c["device_id"]) device.revoked = true;
      }
    } else if (cmd == "hs1") {
      e2ee::respond_e2ee_handshake(*context, e2ee_context.get(), sink, c["client_id"].get<std::string>(),
                                   c["device_id"].get<std::string>(), c["eph_pub"].get<std::string>());
    } else if (cmd == "send") {
      outbound::send_daemon_message(sink, {c["client_id"].get<std::string>()}, c["payload"]);
    } else if (cmd == "send_binary") {
      Json metadata = c["metadata"];
      metadata["target_client_id"] = c["client_id"];
      auto body = core::base64url_decode(c["body"].get<std::string>()).value();
      auto frame = qv::records::build_binary_history_frame(qv::json::dump(metadata), body);
      outbound::send_outbound_message(sink, outbound::binary_message(core::to_string(frame)));
    } else if (cmd == "enc") {
      // As the client gate does: "c" that does not decode opens nothing.
      auto sealed = core::base64url_decode(c["c"].get<std::string>());
      auto keys = pairing::find_e2ee_channel(*context->e2ee_channels, c["client_id"].get<std::string>());
      std::optional<core::ByteView> view;
      if (sealed) view = core::ByteView(*sealed);
      auto plain = e2ee::open_sealed_frame(view, keys, c["n"].get<std::uint64_t>());
      ack["plaintext"] = plain ? Json(core::to_string(*plain)) : Json(nullptr);
    } else if (cmd == "counters") {
      auto keys = pairing::find_e2ee_channel(*context->e2ee_channels, c["client_id"].get<std::string>());
      if (!keys) {
        ack["channel"] = false;
      } else {
        std::lock_guard lock(keys->mutex);
        ack["send"] = keys->state.send_counter;
        ack["recv"] = keys->state.recv_counter;
      }
    } else if (cmd == "forget") {
      pairing::forget_client(*context, c["client_id"].get<std::string>());
    } else if (cmd == "pubkeys") {
      Json keys = Json::array();
      for (const auto& secret : c["secrets"]) {
        auto key = e2ee::decode_key_text(secret.get<std::string>()).value();
        keys.push_back(core::base64url_encode(e2ee::x25519_public_of(key)));
      }
      ack["public_keys"] = std::move(keys);
    } else if (cmd == "load_identity") {
      std::ofstream(e2ee_context->identity_path, std::ios::binary | std::ios::trunc) << c["text"].get<std::string>();
      auto loaded = e2ee::load_e2ee_identity(e2ee_context->identity_path);
      if (!loaded) {
        ack["error"] = loaded.error().message();
      } else if (!loaded->has_value()) {
        ack["error"] = "no identity";
      } else {
        ack["public_key"] = core::base64url_encode((*loaded)->public_key);
      }
    } else {
      ack["error"] = "unknown command";
    }
    return ack;
  }

  pairing::SharedPairingContext context;
  e2ee::SharedE2eeContext e2ee_context;
  outbound::RelayOutbound sink;
  std::optional<qv::async::Receiver<outbound::WsMessage>> receiver;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qv_e2ee_harness DATA_DIR\n", stderr);
    return 2;
  }
  Harness harness(argv[1]);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto command = qv::json::parse(line);
    if (!command || !command->is_object()) {
      print(Json{{"ack", nullptr}, {"error", "unreadable command"}});
      continue;
    }
    const std::string cmd = (*command)["cmd"].get<std::string>();
    Json ack;
    try {
      ack = harness.run(cmd, *command);
    } catch (const std::exception& e) {
      ack = Json{{"ack", cmd}, {"error", e.what()}};
    }
    harness.flush_sink();
    print(ack);
  }
  return 0;
}
