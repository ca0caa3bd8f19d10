#include "e2ee/channel_sealer.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "json/reader.h"
#include "json/writer.h"
#include "e2ee/sealed_frame.h"
#include "records/binary_history.h"

namespace qv::e2ee {
namespace {

using outbound::WsKind;
using outbound::WsMessage;

// How the daemon's own envelope writer begins a "daemon_message"; the sink
// carries only envelopes that writer produced, which never repeat a member.
constexpr std::string_view kWrittenDaemonMessage = R"({"type":"daemon_message","target_client_id":")";

// The target of an envelope in that written form, read without parsing the
// rest; none for any other form (which then takes the general path).
std::optional<std::string_view> written_daemon_message_target(std::string_view text) {
  if (!text.starts_with(kWrittenDaemonMessage)) return std::nullopt;
  std::string_view rest = text.substr(kWrittenDaemonMessage.size());
  const std::size_t end = rest.find_first_of("\"\\");
  if (end == std::string_view::npos || rest[end] != '"') return std::nullopt;  // an escaped id
  return rest.substr(0, end);
}

bool is_clear_handshake_reply(const json::Json& payload) {
  if (!payload.is_object()) return false;
  auto t = payload.find("t");
  if (t == payload.end() || !t->is_string()) return false;
  const auto& tag = t->get_ref<const std::string&>();
  return tag == "e2ee_hs2" || tag == "e2ee_error";
}

WsMessage seal_text(WsMessage message, const pairing::E2eeChannelTable& table) {
  pairing::E2eeKeyHandle keys;
  const auto written_target = written_daemon_message_target(message.data);
  if (written_target) {
    keys = table.find(*written_target);
    if (!keys) return message;  // one lookup, nothing parsed
  } else if (table.empty()) {
    return message;
  }

  auto envelope = json::parse(message.data);
  if (!envelope || !envelope->is_object()) return message;
  auto type = envelope->find("type");
  if (type == envelope->end() || !type->is_string() || type->get_ref<const std::string&>() != "daemon_message") {
    return message;
  }
  auto target = envelope->find("target_client_id");
  if (target == envelope->end() || !target->is_string()) return message;
  const auto& target_id = target->get_ref<const std::string&>();
  if (!keys || *written_target != target_id) keys = table.find(target_id);
  if (!keys) return message;
  auto payload = envelope->find("payload");
  if (payload == envelope->end() || is_clear_handshake_reply(*payload)) return message;

  const std::string plaintext = json::dump(*payload);
  core::Bytes sealed(plaintext.size() + core::kAeadTagSize);
  std::uint64_t n = 0;
  {
    std::lock_guard lock(keys->mutex);
    n = seal_payload_into(keys->state, FrameKind::Json, core::as_bytes(plaintext), kJsonPayloadAad, sealed);
  }

  // The envelope again, its members in their order, the payload replaced in place.
  std::string out;
  out.reserve(message.data.size() + sealed.size() / 3 + 64);
  out += '{';
  bool first = true;
  for (auto it = envelope->begin(); it != envelope->end(); ++it) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, it.key());
    out += ':';
    if (it == payload) {
      out += R"({"t":"enc","n":)";
      out += std::to_string(n);
      out += R"(,"c":")";
      out += core::base64url_encode(sealed);
      out += "\"}";
    } else {
      json::append(out, it.value());
    }
  }
  out += '}';
  return outbound::text_message(std::move(out));
}

WsMessage seal_binary(WsMessage message, const pairing::E2eeChannelTable& table) {
  if (table.empty()) return message;
  const core::ByteView frame = core::as_bytes(message.data);
  auto decoded = records::decode_binary_history_frame(frame);
  if (!decoded || !decoded->metadata.is_object()) return message;
  auto target = decoded->metadata.find("target_client_id");
  if (target == decoded->metadata.end() || !target->is_string()) return message;
  const auto& target_id = target->get_ref<const std::string&>();
  pairing::E2eeKeyHandle keys = table.find(target_id);
  if (!keys) return message;

  // Header, metadata and the sealed old frame, written once into the new
  // frame's own buffer: the cipher writes straight into place. Only the
  // counter waits for the key state's lock.
  std::string metadata = R"({"type":"e2ee_enc","target_client_id":)";
  json::append_string(metadata, target_id);
  metadata += R"(,"n":)";
  const std::size_t sealed_size = frame.size() + core::kAeadTagSize;
  std::string out;
  out.reserve(records::kFrameHeaderBytes + metadata.size() + 21 + sealed_size);
  {
    std::lock_guard lock(keys->mutex);
    metadata += std::to_string(keys->state.send_counter + 1);  // the counter this seal uses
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
    seal_payload_into(keys->state, FrameKind::BinaryHistory, frame, core::as_bytes(aad),
                      std::span(bytes + body_at, sealed_size));
  }
  return outbound::binary_message(std::move(out));
}

// The target of a "daemon_message" envelope and whether its payload is a
// handshake reply; none for any other envelope.
struct DaemonMessageTarget {
  std::string id;
  bool handshake_reply = false;
};

std::optional<DaemonMessageTarget> daemon_message_target(std::string_view text) {
  auto envelope = json::parse(text);
  if (!envelope || !envelope->is_object()) return std::nullopt;
  auto type = envelope->find("type");
  auto target = envelope->find("target_client_id");
  if (type == envelope->end() || !type->is_string() || type->get_ref<const std::string&>() != "daemon_message" ||
      target == envelope->end() || !target->is_string()) {
    return std::nullopt;
  }
  auto payload = envelope->find("payload");
  return DaemonMessageTarget{target->get<std::string>(),
                             payload != envelope->end() && is_clear_handshake_reply(*payload)};
}

}  // namespace

bool withheld_from_retired_channel(const WsMessage& message, const pairing::E2eeChannelTable& table) {
  if (!table.any_retired()) return false;
  if (message.kind == WsKind::Binary) {
    auto decoded = records::decode_binary_history_frame(core::as_bytes(message.data));
    if (!decoded || !decoded->metadata.is_object()) return false;
    auto target = decoded->metadata.find("target_client_id");
    return target != decoded->metadata.end() && target->is_string() &&
           table.retired(target->get_ref<const std::string&>());
  }
  if (message.kind != WsKind::Text) return false;
  // Only a message for a retired id is read whole.
  if (auto written = written_daemon_message_target(message.data); written && !table.retired(*written)) return false;
  auto target = daemon_message_target(message.data);
  return target && !target->handshake_reply && table.retired(target->id);
}

WsMessage seal_for_e2ee_client(WsMessage message, const pairing::E2eeChannelTable& table) {
  switch (message.kind) {
    case WsKind::Text: return seal_text(std::move(message), table);
    case WsKind::Binary: return seal_binary(std::move(message), table);
    default: return message;  // control frames carry nothing of a client's
  }
}

}  // namespace qv::e2ee
