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
#include "e2ee/sealed_frame.h"
#include "json/reader.h"
#include "json/writer.h"
#include "outbound/daemon_message.h"
#include "records/binary_history.h"

namespace qv::e2ee {
namespace {

using outbound::WsKind;
using outbound::WsMessage;
using outbound::kDaemonMessageStart;

constexpr std::string_view kLogTarget = "quillvane::relay";

// The target of an envelope that starts as the daemon's own writer starts a
// "daemon_message", read without parsing the rest; none for any other form.
std::optional<std::string_view> written_daemon_message_target(std::string_view text) {
  if (!text.starts_with(kDaemonMessageStart)) return std::nullopt;
  std::string_view rest = text.substr(kDaemonMessageStart.size());
  const std::size_t end = rest.find_first_of("\"\\");
  if (end == std::string_view::npos || rest[end] != '"') return std::nullopt;  // an escaped id
  return rest.substr(0, end);
}

// Whether a message can need a decision at all: some client has a channel,
// or some id is retired.
bool anything_to_decide(const pairing::E2eeChannelTable& table) { return table.any_retired() || !table.empty(); }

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

// A message bound to one channel's key state when it was queued (and, for a
// binary frame, to the target its metadata named).
class ChannelSeal final : public outbound::PendingSeal {
 public:
  ChannelSeal(pairing::E2eeKeyHandle keys, std::string frame_target)
      : keys_(std::move(keys)), frame_target_(std::move(frame_target)) {}

  void apply(WsMessage& message) override {
    if (message.kind == WsKind::Text) {
      if (message.layout) {
        message.data = seal_laid_out(message.data, *message.layout, *keys_);
      } else if (auto sealed = seal_parsed(message.data, *keys_)) {
        message.data = std::move(*sealed);
      }
    } else if (message.kind == WsKind::Binary) {
      message.data = seal_binary_frame(message.data, frame_target_, *keys_);
    }
    message.layout.reset();
  }

 private:
  pairing::E2eeKeyHandle keys_;
  std::string frame_target_;
};

// What becomes of a message for a client: it leaves as it is, sealed under
// `keys`, or not at all.
struct Decision {
  enum class Kind { Clear, Seal, Withhold } kind = Kind::Clear;
  pairing::E2eeKeyHandle keys;
  std::string frame_target;  // a binary frame's, read once
};

// The decision for the message's target id, unless the message is a
// handshake reply (always in the clear).
Decision decide_for(std::string_view id, bool handshake_reply, const pairing::E2eeChannelTable& table,
                    bool withhold_retired) {
  if (handshake_reply) return {};
  if (withhold_retired && table.any_retired() && table.retired(id)) {
    core::log::debug(kLogTarget, "message for a forgotten end-to-end-encrypted client withheld", {{"client_id", id}});
    return {Decision::Kind::Withhold, nullptr};
  }
  pairing::E2eeKeyHandle keys = table.find(id);
  if (!keys) return {};
  return {Decision::Kind::Seal, std::move(keys)};
}

Decision decide_text(const WsMessage& message, const pairing::E2eeChannelTable& table, bool withhold_retired) {
  if (message.layout) {
    const std::string_view id = std::string_view(message.data).substr(kDaemonMessageStart.size(), message.layout->target_size);
    return decide_for(id, message.layout->handshake_reply, table, withhold_retired);
  }
  // A written form whose target has neither a channel nor a retirement needs
  // nothing more: one lookup, nothing parsed.
  if (auto written = written_daemon_message_target(message.data);
      written && !table.has(*written) && !(withhold_retired && table.any_retired() && table.retired(*written))) {
    return {};
  }
  auto envelope = json::parse(message.data);
  if (!envelope || !envelope->is_object()) return {};
  auto type = envelope->find("type");
  auto target = envelope->find("target_client_id");
  auto payload = envelope->find("payload");
  if (type == envelope->end() || !type->is_string() || type->get_ref<const std::string&>() != "daemon_message" ||
      target == envelope->end() || !target->is_string() || payload == envelope->end()) {
    return {};
  }
  return decide_for(target->get_ref<const std::string&>(), outbound::is_handshake_reply(*payload), table,
                    withhold_retired);
}

Decision decide(const WsMessage& message, const pairing::E2eeChannelTable& table, bool withhold_retired) {
  switch (message.kind) {
    case WsKind::Text: return decide_text(message, table, withhold_retired);
    case WsKind::Binary: {
      auto target = binary_frame_target(message);
      if (!target) return {};
      Decision decision = decide_for(*target, false, table, withhold_retired);
      decision.frame_target = std::move(*target);
      return decision;
    }
    default: return {};  // control frames carry nothing of a client's
  }
}

}  // namespace

std::optional<WsMessage> prepare_for_e2ee_client(WsMessage message, const pairing::E2eeChannelTable& table) {
  if (!anything_to_decide(table)) return message;
  Decision decision = decide(message, table, true);
  if (decision.kind == Decision::Kind::Withhold) return std::nullopt;
  if (decision.kind == Decision::Kind::Seal) {
    message.seal = std::make_shared<ChannelSeal>(std::move(decision.keys), std::move(decision.frame_target));
  }
  return message;
}

WsMessage seal_for_e2ee_client(WsMessage message, const pairing::E2eeChannelTable& table) {
  if (table.empty()) return message;
  Decision decision = decide(message, table, false);
  if (decision.kind == Decision::Kind::Seal) {
    ChannelSeal(std::move(decision.keys), std::move(decision.frame_target)).apply(message);
  }
  return message;
}

}  // namespace qv::e2ee
