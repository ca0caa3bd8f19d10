#include "e2ee/channel_sealer.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/log.h"
#include "e2ee/log_target.h"
#include "e2ee/sealed_frame.h"
#include "json/reader.h"
#include "json/writer.h"
#include "outbound/daemon_message.h"
#include "pairing/pairing_context.h"
#include "records/binary_history.h"

namespace qv::e2ee {
namespace {

using outbound::WsKind;
using outbound::WsMessage;
using outbound::kDaemonMessageStart;

// {"t":"enc","n":n,"c":"<sealed bytes>"} written at the end of `out`.
void append_enc(std::string& out, std::uint64_t n, core::ByteView sealed) {
  out += R"({"t":"enc","n":)";
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  out += R"(,"c":")";
  const std::size_t at = out.size();
  out.resize(at + core::base64url_encoded_size(sealed.size()));
  core::base64url_encode_to(sealed, out.data() + at);
  out += "\"}";
}

// Seals `plaintext` under the key state: the counter it used and the sealed
// bytes, in a buffer the cipher fills without clearing it first.
struct Sealed {
  std::uint64_t n = 0;
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  core::ByteView view() const { return core::ByteView(bytes.get(), size); }
};

Sealed seal_json(pairing::E2eeKeyCell& keys, std::string_view plaintext) {
  Sealed out;
  out.size = plaintext.size() + core::kAeadTagSize;
  out.bytes.reset(new std::uint8_t[out.size]);
  std::lock_guard lock(keys.mutex);
  out.n = seal_payload_into(keys.state, FrameKind::Json, core::as_bytes(plaintext), kJsonPayloadAad,
                            std::span(out.bytes.get(), out.size));
  return out;
}

// An envelope the daemon's writer laid out: the payload's bytes are sealed
// where they stand and the text around them is copied once.
std::string seal_laid_out(const std::string& text, const outbound::DaemonMessageLayout& layout,
                          pairing::E2eeKeyCell& keys) {
  const std::string_view payload = std::string_view(text).substr(layout.payload_at, layout.payload_size);
  const Sealed sealed = seal_json(keys, payload);
  const std::string_view after = std::string_view(text).substr(layout.payload_at + layout.payload_size);
  std::string out;
  out.reserve(layout.payload_at + core::base64url_encoded_size(sealed.size) + after.size() + 48);
  out.append(text, 0, layout.payload_at);
  append_enc(out, sealed.n, sealed.view());
  out += after;
  return out;
}

// Any other envelope: read whole, its payload written compact and sealed, and
// the envelope written again with its members in their order.
std::optional<std::string> seal_parsed(const std::string& text, pairing::E2eeKeyCell& keys) {
  auto envelope = json::parse(text);
  if (!envelope || !envelope->is_object()) return std::nullopt;
  auto payload = envelope->find("payload");
  if (payload == envelope->end()) return std::nullopt;
  const Sealed sealed = seal_json(keys, json::dump(*payload));
  std::string out;
  out.reserve(text.size() + sealed.size / 3 + 64);
  out += '{';
  bool first = true;
  for (auto it = envelope->begin(); it != envelope->end(); ++it) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, it.key());
    out += ':';
    if (it == payload) {
      append_enc(out, sealed.n, sealed.view());
    } else {
      json::append(out, it.value());
    }
  }
  out += '}';
  return out;
}

// The metadata's target of a binary history frame; none when the frame or
// its metadata cannot be read.
std::optional<std::string> binary_frame_target(const WsMessage& message) {
  auto decoded = records::decode_binary_history_frame(core::as_bytes(message.data));
  if (!decoded || !decoded->metadata.is_object()) return std::nullopt;
  auto target = decoded->metadata.find("target_client_id");
  if (target == decoded->metadata.end() || !target->is_string()) return std::nullopt;
  return target->get<std::string>();
}

// The whole frame sealed inside a new one: header, metadata and the sealed
// old frame, written once into the new frame's own buffer, the cipher writing
// straight into place. Only the counter waits for the key state's lock.
std::string seal_binary_frame(const std::string& frame_text, std::string_view target_id, pairing::E2eeKeyCell& keys) {
  const core::ByteView frame = core::as_bytes(frame_text);
  std::string metadata = R"({"type":"e2ee_enc","target_client_id":)";
  json::append_string(metadata, target_id);
  metadata += R"(,"n":)";
  const std::size_t sealed_size = frame.size() + core::kAeadTagSize;
  std::string out;
  out.reserve(records::kFrameHeaderBytes + metadata.size() + 21 + sealed_size);
  std::lock_guard lock(keys.mutex);
  metadata += std::to_string(keys.state.send_counter + 1);  // the counter this seal uses
  metadata += '}';
  std::string aad(kBinaryFrameAadPrefix.begin(), kBinaryFrameAadPrefix.end());
  aad += metadata;

  const std::size_t body_at = records::kFrameHeaderBytes + metadata.size();
  out.resize(body_at + sealed_size);
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  std::memcpy(bytes, records::kFrameMagic.data(), records::kFrameMagic.size());
  bytes[4] = records::kFrameVersion;
  const auto m = static_cast<std::uint32_t>(metadata.size());
  bytes[5] = static_cast<std::uint8_t>(m >> 24);
  bytes[6] = static_cast<std::uint8_t>(m >> 16);
  bytes[7] = static_cast<std::uint8_t>(m >> 8);
  bytes[8] = static_cast<std::uint8_t>(m);
  std::memcpy(bytes + records::kFrameHeaderBytes, metadata.data(), metadata.size());
  seal_payload_into(keys.state, FrameKind::BinaryHistory, frame, core::as_bytes(aad),
                    std::span(bytes + body_at, sealed_size));
  return out;
}

// Seals the message under `keys`; a binary frame names `frame_target` in
// its new metadata.
void seal_with(WsMessage& message, pairing::E2eeKeyCell& keys, std::string_view frame_target) {
  if (message.kind == WsKind::Text) {
    if (message.layout) {
      message.data = seal_laid_out(message.data, *message.layout, keys);
    } else if (auto sealed = seal_parsed(message.data, keys)) {
      message.data = std::move(*sealed);
    }
  } else if (message.kind == WsKind::Binary) {
    message.data = seal_binary_frame(message.data, frame_target, keys);
  }
  message.layout.reset();
}

// Whom a message is for. `to_client` false: a relay-level envelope (or a
// control frame), which names no phone to deliver to and is never sealed.
struct Addressee {
  bool to_client = false;
  std::optional<std::string> id;  // none: a client message that names no client
  bool handshake_reply = false;   // the payload's shape, for seal_for_e2ee_client only
};

Addressee text_addressee(const WsMessage& message) {
  if (message.layout) {
    return {true, message.data.substr(kDaemonMessageStart.size(), message.layout->target_size),
            message.layout->handshake_reply};
  }
  auto envelope = json::parse(message.data);
  // What is not an envelope cannot be delivered to anyone.
  if (!envelope || !envelope->is_object()) return {};
  auto type = envelope->find("type");
  if (type == envelope->end() || !type->is_string() || type->get_ref<const std::string&>() != "daemon_message") {
    return {};
  }
  Addressee out{.to_client = true};
  auto target = envelope->find("target_client_id");
  if (target != envelope->end() && target->is_string()) out.id = target->get<std::string>();
  auto payload = envelope->find("payload");
  if (payload == envelope->end()) out.id.reset();  // nothing to deliver: nothing to decide
  else out.handshake_reply = outbound::is_handshake_reply(*payload);
  return out;
}

Addressee addressee(const WsMessage& message) {
  switch (message.kind) {
    case WsKind::Text: return message.relay_envelope ? Addressee{} : text_addressee(message);
    case WsKind::Binary: return {true, binary_frame_target(message), false};
    default: return {};  // control frames carry nothing of a client's
  }
}

}  // namespace

std::optional<WsMessage> prepare_for_e2ee_client(WsMessage message, const pairing::PairingContext& pairing) {
  Addressee to = addressee(message);
  if (!to.to_client) return message;
  if (!to.id) {
    core::log::debug(kRelayLogTarget, "client message without a readable target; dropped");
    return std::nullopt;
  }
  if (message.admission_reply) {
    // The admission code's own replies, which the phone reads without a
    // channel: only the payloads marked so ever pass unadmitted.
    return message;
  }
  if (!message.admission) {
    // An id alone names no connection.
    core::log::debug(kRelayLogTarget, "client message addressed by id alone; dropped", {{"client_id", *to.id}});
    return std::nullopt;
  }
  // Read before the decision: a writer that reads the same later knows no
  // connection has ended since.
  const std::uint64_t ended_before = pairing::ended_admissions(pairing);
  pairing::ClientOutbound route = pairing::client_outbound(pairing, *to.id, message.admission);
  switch (route.route) {
    case pairing::OutboundRoute::Seal: seal_with(message, *route.keys, *to.id); [[fallthrough]];
    case pairing::OutboundRoute::Clear:
      message.delivery = outbound::Delivery{{std::move(*to.id), route.admission}, ended_before};
      return message;
    case pairing::OutboundRoute::Drop: break;
  }
  core::log::debug(kRelayLogTarget, "message for a client not admitted on its connection; dropped",
                   {{"client_id", *to.id}, {"admission", *message.admission}});
  return std::nullopt;
}

bool still_deliverable(const WsMessage& message, const pairing::PairingContext& pairing) {
  if (!message.delivery) return true;
  const outbound::Delivery& delivery = *message.delivery;
  if (pairing::ended_admissions(pairing) == delivery.ended_before) return true;
  if (pairing::client_admission(pairing, delivery.to.client_id) == delivery.to.admission) return true;
  core::log::debug(kRelayLogTarget, "message for a client connection that ended meanwhile; not written",
                   {{"client_id", delivery.to.client_id}, {"admission", delivery.to.admission}});
  return false;
}

WsMessage seal_for_e2ee_client(WsMessage message, const pairing::E2eeChannelTable& table) {
  if (table.empty()) return message;
  const Addressee to = addressee(message);
  if (!to.to_client || !to.id || to.handshake_reply) return message;
  if (pairing::E2eeKeyHandle keys = table.find(*to.id)) seal_with(message, *keys, *to.id);
  return message;
}

}  // namespace qv::e2ee
