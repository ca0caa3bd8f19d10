// The binary history frame: "QVH1", version 1, a 32-bit big-endian metadata
// length, compact JSON metadata, then the body (a gzip stream of the history
// as compact JSON for frames of type "binary_history").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "json/json.h"

namespace qv::records {

inline constexpr std::string_view kFrameMagic = "QVH1";
inline constexpr uint8_t kFrameVersion = 1;
inline constexpr size_t kFrameHeaderBytes = 9;

enum class JsonFallbackReason { ClientNoBinary, BelowThreshold, InsufficientSavings, EncodeError };

struct Stats {
  std::string payload_type;
  std::string session_id;
  uint64_t raw_json_bytes = 0;
  uint64_t body_uncompressed_bytes = 0;
  uint64_t body_compressed_bytes = 0;
  uint64_t metadata_bytes = 0;
  uint64_t binary_frame_bytes = 0;
  double compression_ratio = 1.0;
};

// The payload goes as this frame.
struct BinaryHistory {
  core::Bytes frame;
  Stats stats;
};

// The payload goes as JSON text, for `reason`.
struct JsonHistory {
  JsonFallbackReason reason = JsonFallbackReason::EncodeError;
  Stats stats;
};

using HistoryEncoding = std::variant<BinaryHistory, JsonHistory>;

std::string_view reason_name(JsonFallbackReason reason);

// Debug forms: `Stats { payload_type: "..", ..., compression_ratio: 1.0 }`,
// `Json { reason: BelowThreshold, stats: Stats { .. } }`, `Binary { frame: [81, ..], stats: .. }`.
std::string debug_text(const Stats& stats);
std::string debug_text(const HistoryEncoding& encoding);

// Header, metadata and body, allocated once at the final size. The metadata
// must be shorter than 2^32 bytes.
core::Bytes build_binary_history_frame(std::string_view metadata, core::ByteView body);

struct DecodedFrame {
  json::Json metadata;  // any JSON value
  size_t body_offset = 0;
};

// Checks length, magic, version and metadata length, then reads the metadata.
std::expected<DecodedFrame, std::string> decode_binary_history_frame(core::ByteView frame);

// Binary exactly when the client allows it, the payload's compact JSON is at
// least `min_bytes`, everything encodes, and the whole frame is no larger than
// `min_ratio` times that JSON. Never fails: failures come back as Json/EncodeError.
HistoryEncoding encode_binary_history_frame(std::string_view payload_type, std::string_view session_id,
                                            const json::Json& payload, bool allow_binary, uint64_t min_bytes,
                                            double min_ratio);

// The decompressed body (the history's JSON text); bodies that would inflate
// past kMaxGunzipBytes are refused.
std::expected<std::string, std::string> unpack_binary_history_frame(core::ByteView frame);

// The same frame with `updates` set into its metadata (replaced in place or
// appended); the compressed body is copied unchanged.
std::expected<core::Bytes, std::string> rewrite_binary_history_metadata(core::ByteView frame,
                                                                       const json::Json& updates);

}  // namespace qv::records
