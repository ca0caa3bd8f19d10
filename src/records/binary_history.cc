#include "records/binary_history.h"

#include <cstring>
#include <limits>

#include "json/reader.h"
#include "json/writer.h"
#include "records/gzip.h"

namespace qv::records {

using json::Json;

namespace {

constexpr uint64_t kMaxMetadataBytes = std::numeric_limits<uint32_t>::max();

void append_debug_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

std::string_view reason_name(JsonFallbackReason reason) {
  switch (reason) {
    case JsonFallbackReason::ClientNoBinary: return "ClientNoBinary";
    case JsonFallbackReason::BelowThreshold: return "BelowThreshold";
    case JsonFallbackReason::InsufficientSavings: return "InsufficientSavings";
    case JsonFallbackReason::EncodeError: return "EncodeError";
  }
  return "EncodeError";
}

std::string debug_text(const Stats& s) {
  std::string out = "Stats { payload_type: ";
  append_debug_string(out, s.payload_type);
  out += ", session_id: ";
  append_debug_string(out, s.session_id);
  out += ", raw_json_bytes: " + std::to_string(s.raw_json_bytes);
  out += ", body_uncompressed_bytes: " + std::to_string(s.body_uncompressed_bytes);
  out += ", body_compressed_bytes: " + std::to_string(s.body_compressed_bytes);
  out += ", metadata_bytes: " + std::to_string(s.metadata_bytes);
  out += ", binary_frame_bytes: " + std::to_string(s.binary_frame_bytes);
  out += ", compression_ratio: ";
  json::append_float(out, s.compression_ratio);
  out += " }";
  return out;
}

std::string debug_text(const HistoryEncoding& encoding) {
  std::string out;
  if (const auto* binary = std::get_if<BinaryHistory>(&encoding)) {
    out = "Binary { frame: [";
    for (size_t i = 0; i < binary->frame.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(binary->frame[i]);
    }
    out += "], stats: " + debug_text(binary->stats) + " }";
    return out;
  }
  const auto& fallback = std::get<JsonHistory>(encoding);
  out = "Json { reason: ";
  out += reason_name(fallback.reason);
  out += ", stats: " + debug_text(fallback.stats) + " }";
  return out;
}

core::Bytes build_binary_history_frame(std::string_view metadata, core::ByteView body) {
  core::Bytes frame(kFrameHeaderBytes + metadata.size() + body.size());
  std::memcpy(frame.data(), kFrameMagic.data(), kFrameMagic.size());
  frame[4] = kFrameVersion;
  const auto m = static_cast<uint32_t>(metadata.size());
  frame[5] = static_cast<uint8_t>(m >> 24);
  frame[6] = static_cast<uint8_t>(m >> 16);
  frame[7] = static_cast<uint8_t>(m >> 8);
  frame[8] = static_cast<uint8_t>(m);
  if (!metadata.empty()) std::memcpy(frame.data() + kFrameHeaderBytes, metadata.data(), metadata.size());
  if (!body.empty()) std::memcpy(frame.data() + kFrameHeaderBytes + metadata.size(), body.data(), body.size());
  return frame;
}

std::expected<DecodedFrame, std::string> decode_binary_history_frame(core::ByteView frame) {
  if (frame.size() <= 8) return std::unexpected("binary history frame too short");
  if (std::memcmp(frame.data(), kFrameMagic.data(), kFrameMagic.size()) != 0) {
    return std::unexpected("bad binary history magic");
  }
  if (frame[4] != kFrameVersion) {
    return std::unexpected("unsupported binary history version " + std::to_string(frame[4]));
  }
  const uint64_t m = (uint64_t{frame[5]} << 24) | (uint64_t{frame[6]} << 16) | (uint64_t{frame[7]} << 8) | frame[8];
  if (kFrameHeaderBytes + m > frame.size()) {
    return std::unexpected("binary history metadata length exceeds frame size");
  }
  auto metadata = json::parse(core::as_chars(frame.subspan(kFrameHeaderBytes, m)));
  if (!metadata) return std::unexpected("bad metadata json: " + metadata.error().text());
  return DecodedFrame{std::move(*metadata), kFrameHeaderBytes + m};
}

HistoryEncoding encode_binary_history_frame(std::string_view payload_type, std::string_view session_id,
                                            const Json& payload, bool allow_binary, uint64_t min_bytes,
                                            double min_ratio) {
  Stats stats;
  stats.payload_type = payload_type;
  stats.session_id = session_id;
  stats.raw_json_bytes = json::dump(payload).size();
  auto fallback = [&](JsonFallbackReason reason) { return JsonHistory{reason, stats}; };
  if (!allow_binary) return fallback(JsonFallbackReason::ClientNoBinary);
  if (stats.raw_json_bytes < min_bytes) return fallback(JsonFallbackReason::BelowThreshold);

  std::string body = "[]";
  if (payload.is_object()) {
    if (auto it = payload.find("history"); it != payload.end()) body = json::dump(*it);
  }
  auto gz = gzip_compress(body, 6);
  if (!gz) return fallback(JsonFallbackReason::EncodeError);

  Json metadata = Json::object();
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      if (it.key() != "history") metadata[it.key()] = it.value();
    }
  }
  metadata["type"] = "binary_history";
  metadata["payload_type"] = std::string(payload_type);
  metadata["session_id"] = std::string(session_id);
  metadata["encoding"] = "gzip";
  metadata["body_shape"] = "events_json";
  metadata["body_uncompressed_bytes"] = static_cast<uint64_t>(body.size());
  metadata["body_compressed_bytes"] = static_cast<uint64_t>(gz->size());
  const std::string metadata_text = json::dump(metadata);
  if (metadata_text.size() > kMaxMetadataBytes) return fallback(JsonFallbackReason::EncodeError);

  BinaryHistory binary;
  binary.frame = build_binary_history_frame(metadata_text, core::as_bytes(*gz));
  stats.body_uncompressed_bytes = body.size();
  stats.body_compressed_bytes = gz->size();
  stats.metadata_bytes = metadata_text.size();
  stats.binary_frame_bytes = binary.frame.size();
  stats.compression_ratio = stats.raw_json_bytes == 0 ? 1.0
                                                      : static_cast<double>(stats.binary_frame_bytes) /
                                                            static_cast<double>(stats.raw_json_bytes);
  if (static_cast<double>(stats.binary_frame_bytes) > static_cast<double>(stats.raw_json_bytes) * min_ratio) {
    return fallback(JsonFallbackReason::InsufficientSavings);
  }
  binary.stats = std::move(stats);
  return binary;
}

std::expected<std::string, std::string> unpack_binary_history_frame(core::ByteView frame) {
  auto decoded = decode_binary_history_frame(frame);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto body = gunzip(core::as_chars(frame.subspan(decoded->body_offset)));
  if (!body) return std::unexpected("gunzip failed: " + body.error());
  return std::move(*body);
}

std::expected<core::Bytes, std::string> rewrite_binary_history_metadata(core::ByteView frame, const Json& updates) {
  auto decoded = decode_binary_history_frame(frame);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  Json metadata = decoded->metadata.is_object() ? std::move(decoded->metadata) : Json::object();
  if (updates.is_object()) {
    for (auto it = updates.begin(); it != updates.end(); ++it) metadata[it.key()] = it.value();
  }
  const std::string text = json::dump(metadata);
  if (text.size() > kMaxMetadataBytes) {
    return std::unexpected("metadata serialize failed: metadata longer than 4294967295 bytes");
  }
  return build_binary_history_frame(text, frame.subspan(decoded->body_offset));
}

}  // namespace qv::records
